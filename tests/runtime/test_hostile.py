"""Native functions and records against hostile callers: cyclic and very deep records, native
code re-entered through user code, deleted attributes and names that are not plain text. Where
the fault would be a crash, the case runs in a child interpreter, so a crash fails the test
instead of killing the run."""

import inspect
import subprocess
import sys
import textwrap

import pytest

import velkor_models._vkrt_probe as p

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


# ---- deleting and replacing attributes ----


def py_function():
    """A Python function, to compare with."""


# Attributes whose deletion a Python function allows or refuses: the native one must match it.
DELETE_LIKE_CPYTHON = ["__module__", "__annotations__", "__doc__", "__name__", "__qualname__"]


def outcome(action):
    try:
        result = action()
    except Exception as e:  # noqa: BLE001 - the outcome is what is compared
        return type(e), str(e)
    return "ok", result


@pytest.mark.parametrize("attr", DELETE_LIKE_CPYTHON)
def test_deleting_an_attribute_behaves_as_on_a_python_function(attr, monkeypatch):
    native = p.opts
    before = getattr(native, attr)
    for f in (native, py_function):
        monkeypatch.setattr(f, attr, getattr(f, attr))
    deleted = outcome(lambda: delattr(native, attr))
    assert deleted == outcome(lambda: delattr(py_function, attr))
    if deleted[0] == "ok":
        assert outcome(lambda: getattr(native, attr)) == outcome(lambda: getattr(py_function, attr))
    else:
        assert getattr(native, attr) == before


@pytest.mark.parametrize(
    ("attr", "error"),
    [
        ("__dict__", (TypeError, "function's dictionary may not be deleted")),
        ("__code__", (AttributeError, "attribute '__code__' of 'native_function' objects is not writable")),
        ("__globals__", (AttributeError, "attribute '__globals__' of 'native_function' objects is not writable")),
        ("__defaults__", (AttributeError, "attribute '__defaults__' of 'native_function' objects is not writable")),
        ("__kwdefaults__", (AttributeError, "attribute '__kwdefaults__' of 'native_function' objects is not writable")),
        ("__closure__", (AttributeError, "attribute '__closure__' of 'native_function' objects is not writable")),
    ],
)
def test_attributes_that_cannot_be_deleted_refuse(attr, error):
    assert outcome(lambda: delattr(p.opts, attr)) == error
    assert outcome(lambda: getattr(p.opts, attr))[0] == "ok"


def test_annotations_set_to_none_reset_to_an_empty_dict(monkeypatch):
    monkeypatch.setattr(p.typed, "__annotations__", p.typed.__annotations__)
    p.typed.__annotations__ = None
    assert p.typed.__annotations__ == {}
    assert str(inspect.signature(p.typed)) == "(s, l, o=None)"


# Each case deletes or replaces an attribute, then runs the code that reads it.
AFTER_DELETION = {
    "generator of a function without __module__": (
        """
        import velkor_models._vkrt_probe as p
        del p.simple.__module__
        g = p.simple(2)
        print(repr(g.__module__), list(g))
        """,
        ["None [0, 1]"],
    ),
    "generator of a function whose __module__ is not text": (
        """
        import velkor_models._vkrt_probe as p
        p.simple.__module__ = 5
        print(repr(p.simple(1).__module__))
        """,
        ["5"],
    ),
    "generator attributes": (
        """
        import velkor_models._vkrt_probe as p
        g = p.simple(1)
        for name in ("__name__", "__qualname__", "__module__"):
            try:
                delattr(g, name)
            except (TypeError, AttributeError) as e:
                print(type(e).__name__, e)
        print(repr(g), list(g))
        """,
        [
            "TypeError __name__ must be set to a string object",
            "TypeError __qualname__ must be set to a string object",
            "AttributeError attribute '__module__' of 'native_generator' objects is not writable",
            "<generator object simple at ",
        ],
    ),
    "forge printer callbacks of a method without __module__": (
        """
        from velkor_models.classes.builder.ast_generator.model_forge import AstModelForge
        from velkor_models.classes.model import Model
        from velkor_models.classes.records.dependencies import DependencyModelNames
        forge = AstModelForge("app.models", Model, DependencyModelNames())
        forge.register_class("Customer", "BaseObject")
        del AstModelForge.model_source.fget.__module__
        del AstModelForge.add_class_custom_code.__module__
        forge.add_class_custom_code("def b(self): pass\\ndef a(self): pass")
        print(forge.model_source.splitlines()[0])
        """,
        ["class Customer(Model):"],
    ),
    "record fields deleted": (
        """
        from velkor_models.classes.builder.ast_generator import records as r
        v = r.PropertyValueAst(name="x")
        del v.name
        n = r.NestedPropertyTypeAst(root=r.PropertyValueAst(name="x"), child=[])
        del n.child
        for record in (v, n):
            try:
                record.ast
            except AttributeError:
                print("AttributeError")
        """,
        ["AttributeError", "AttributeError"],
    ),
}


@pytest.mark.parametrize("case", list(AFTER_DELETION))
def test_readers_cope_with_deleted_attributes(case):
    code, expected = AFTER_DELETION[case]
    lines = run_child(code)
    assert len(lines) == len(expected)
    for line, want in zip(lines, expected):
        assert line.startswith(want)


# ---- names that are not plain text ----

ODD_NAMES = [
    "\udc80",  # a lone surrogate: not encodable as UTF-8
    "a\x00b",  # an embedded NUL: a C string would end early
    "\U0001f600",  # outside the BMP
    "n" * 300,  # longer than the 200 characters the arity messages keep
]


class Name(str):
    pass


# (function, call, message after the function's name)
CALL_ERRORS = [
    ("g", lambda f: f(), "() takes at least 4 positional arguments (0 given)"),
    ("noargs", lambda f: f(1), "() takes no arguments (1 given)"),
    ("noargs", lambda f: f(a=1), "() takes no keyword arguments"),
    ("onearg", lambda f: f(1, z=2), "() got an unexpected keyword argument 'z'"),
    ("onearg", lambda f: f(1, a=2), "() got multiple values for keyword argument 'a'"),
    ("opts", lambda f: f(1), "() needs keyword-only argument k"),
]


@pytest.mark.parametrize("name", ODD_NAMES + [Name("sub")], ids=ascii)
@pytest.mark.parametrize(("func", "call", "rest"), CALL_ERRORS, ids=[c[2] for c in CALL_ERRORS])
def test_call_errors_format_any_name(func, call, rest, name, monkeypatch):
    f = getattr(p, func)
    monkeypatch.setattr(f, "__name__", name)
    with pytest.raises(TypeError) as info:
        call(f)
    assert type(info.value) is TypeError
    # The arity messages keep 200 characters of the name, the others all of it.
    shown = str(name)[:200] if "positional" in rest or "no " in rest else str(name)
    assert str(info.value) == shown + rest


@pytest.mark.parametrize("name", ODD_NAMES, ids=ascii)
def test_type_and_result_tests_are_unaffected_by_the_name(name, monkeypatch):
    monkeypatch.setattr(p.typed, "__name__", name)
    monkeypatch.setattr(p.ret_str, "__name__", name)
    with pytest.raises(TypeError, match=r"^Argument 'l' has incorrect type \(expected list, got tuple\)$"):
        p.typed("s", ())
    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        p.ret_str(5)
