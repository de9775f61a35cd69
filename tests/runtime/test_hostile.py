"""Native functions and records against hostile callers: cyclic and very deep records, native
code re-entered through user code, deleted attributes and names that are not plain text. Where
the fault would be a crash, the case runs in a child interpreter, so a crash fails the test
instead of killing the run."""

import subprocess
import sys
import textwrap

import pytest

RECORDS = "from velkor_models.classes.builder.ast_generator import records as r"


def run_child(code: str, *argv: str) -> list[str]:
    """Runs `code` in a fresh interpreter and returns its printed lines; it must exit cleanly."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *argv],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


# ---- native recursion through user objects ----

# Each case builds `hostile`, a callable that recurses without end (or very deep) through
# native code, and `shallow`, one that must still work once the recursion has been refused.
RECURSION = {
    "nested record holding itself": """
        v = r.PropertyValueAst(name="x")
        n = r.NestedPropertyTypeAst(root=v, child=[v])
        n.child = [v, n]
        hostile = lambda: n.ast
        shallow = lambda: r.NestedPropertyTypeAst(root=v, child=[v]).ast
    """,
    "nested record as its own root": """
        v = r.PropertyValueAst(name="x")
        n = r.NestedPropertyTypeAst(root=v, child=[v])
        n.root = n
        hostile = lambda: n.ast
        shallow = lambda: r.NestedPropertyTypeAst(root=v, child=[v]).ast
    """,
    "property holding itself as a type": """
        pa = r.PropertyAst(name="a", types=[r.PropertyValueAst(name="x")])
        pa.types = [pa]
        hostile = lambda: pa.ast
        shallow = lambda: r.PropertyAst(name="a", types=[r.PropertyValueAst(name="x")]).ast
    """,
    "property holding itself as its value": """
        pa = r.PropertyAst(name="a", types=[r.PropertyValueAst(name="x")])
        pa.value = pa
        hostile = lambda: pa.ast
        shallow = lambda: r.PropertyAst(name="a", types=[r.PropertyValueAst(name="x")]).ast
    """,
    "chain of 100000 nested records": """
        v = r.PropertyValueAst(name="x")
        n = v
        for _ in range(100_000):
            n = r.NestedPropertyTypeAst.model_construct(root=v, child=[n])
        hostile = lambda: n.ast
        shallow = lambda: r.NestedPropertyTypeAst(root=v, child=[v]).ast
    """,
    "union fold joining itself": """
        class Again:
            @property
            def ast(self):
                return r.join_property_values([self])
        hostile = lambda: r.join_property_values([Again()])
        shallow = lambda: r.join_property_values([r.PropertyValueAst(name="x")])
    """,
    "native function called back from user code": """
        import warnings
        from velkor_models.classes.builder.ast_generator.helpers import emit_literal_tree as m
        warnings.simplefilter("ignore", DeprecationWarning)
        class Key:
            # A mapping key is made text with str(): this one converts a mapping keyed by
            # another Key, so every level passes through native code and back.
            def __str__(self):
                m.emit_literal_tree({Key(): 1})
                return "k"
        hostile = lambda: m.emit_literal_tree({Key(): 1})
        shallow = lambda: m.emit_literal_tree({"k": [1]})
    """,
}

RECURSION_RUNNER = """
import sys, threading

def run():
    try:
        hostile()
    except RecursionError as e:
        print("RecursionError", e)
    print(shallow() is not None)

stack = int(sys.argv[1])
if stack:
    threading.stack_size(stack)
    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
else:
    run()
"""


# 0 runs on the main thread; 32 KiB, the least thread stack the interpreter allows, is far too
# small for the recursion limit, so there only the runtime's stack check prevents a crash.
@pytest.mark.parametrize("stack", [0, 32 * 1024])
@pytest.mark.parametrize("case", list(RECURSION))
def test_unbounded_native_recursion_ends_in_recursion_error(case, stack):
    code = RECORDS + "\n" + textwrap.dedent(RECURSION[case]) + RECURSION_RUNNER
    lines = run_child(code, str(stack))
    # The interpreter's own recursion error, not one the code made up; and the interpreter
    # is intact afterwards.
    assert len(lines) == 2, lines
    assert lines[0].startswith("RecursionError maximum recursion depth exceeded")
    assert lines[1] == "True"
