"""Models built on first use (``defer_build``) build safely however deep they reach: the runtime
bases build them in a thread sized for them, from any thread, under any stack size, and put the
interpreter's recursion limit back afterwards.

Each case runs in a fresh interpreter: a build that overflows the C stack ends the process.
"""

import subprocess
import sys
import textwrap

import pytest

# A ring of models that each hold a list of the next (the deepest shape measured): building one
# walks the whole ring. At 300 models it needs several times the default recursion limit and more
# C stack than a small thread has. ``ring(name, count, base)`` defines one in the module ``name``.
RING = """
import sys, threading
from typing import List, Optional, Union
from pydantic import BaseModel
from velkor_models.classes.model import Model, Reference


def ring(name, count, base):
    source = ["from __future__ import annotations"]
    for i in range(count):
        source.append(
            f"class R{i}(BASE, defer_build=True):\\n"
            f"    next: Optional[List[Union[R{(i + 1) % count}, Reference]]] = None\\n"
            f"    v: int = 0"
        )
    module = type(sys)(name)
    module.__dict__.update(
        BASE=base, List=List, Optional=Optional, Union=Union, Reference=Reference
    )
    sys.modules[name] = module
    exec("\\n".join(source), module.__dict__)
    return module
"""


def _python(code: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=300,
    )


@pytest.mark.parametrize("stack_kib", [0, 256], ids=["main thread", "256 KiB thread"])
def test_a_deep_first_use_builds_from_any_thread(stack_kib):
    used = _python(RING + f"""
big = ring("big", 300, Model)
# The JSON Schema nests as deep as the validation schema, through pydantic's handlers: past about
# 70 models CPython 3.12's own limit on nested calls from C ends it (RecursionError, not a crash).
small = ring("small", 60, Model)
limit = sys.getrecursionlimit()
result = []

def use():
    first = big.R0.model_validate({{"next": [{{"v": 1, "next": [{{"id": "r"}}]}}]}})
    result.append(first.next[0].next[0].id)
    result.append(len(small.R7.model_json_schema()["$defs"]))
    result.append(big.R0.__pydantic_complete__ and not big.R1.__pydantic_complete__)

if {stack_kib}:
    threading.stack_size({stack_kib} << 10)
    thread = threading.Thread(target=use)
    thread.start()
    thread.join()
else:
    use()
assert sys.getrecursionlimit() == limit, sys.getrecursionlimit()
print(result)
""")
    assert used.returncode == 0, used.stderr[-3000:]
    # Only the models used are built: big.R0; small.R7 for its JSON Schema (60 models, Reference).
    assert used.stdout == "['r', 61, True]\n"


@pytest.mark.parametrize(
    "use",
    [
        'ring("big", 300, BaseModel).R0.model_validate({})',
        'ring("small", 60, BaseModel).R7.model_json_schema()',
    ],
    ids=["first use", "JSON Schema"],
)
def test_without_the_build_thread_the_same_rings_fail(use):
    """The rings above are deep enough to matter: on pydantic's own base they fail."""
    used = _python(RING + f"""
try:
    {use}
except RecursionError:
    print("RecursionError")
""")
    assert used.returncode == 0, used.stderr[-3000:]
    assert used.stdout == "RecursionError\n"


def test_first_uses_in_threads_at_once_and_within_each_other():
    """Threads that first use deferred models at the same time each get theirs built, and a build
    that starts another (a validator that uses a model built on first use) runs it in its own
    thread instead of waiting for itself."""
    used = _python(RING + """
from pydantic import field_validator

big = ring("big", 300, Model)

class Outer(Model, defer_build=True):
    inner: int = 0

    @field_validator("inner")
    @classmethod
    def build_another(cls, value):
        return value + big.R5.model_validate({}).v

errors = []

def use(name):
    try:
        getattr(big, name).model_validate({"next": [{}]})
    except BaseException as exc:
        errors.append(exc)

threads = [threading.Thread(target=use, args=(f"R{i}",)) for i in range(0, 40, 10)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(errors, Outer.model_validate({"inner": 1}).inner, sys.getrecursionlimit())
""")
    assert used.returncode == 0, used.stderr[-3000:]
    assert used.stdout == "[] 1 1000\n"


def test_a_rebuild_resolves_names_where_it_is_called_as_pydantic_does():
    """A model built on first use reads the names of the frame that builds it, as pydantic's own
    model_rebuild does: explicitly, and through its first use."""
    used = _python("""
from pydantic import BaseModel
from velkor_models.classes.model import Model

def define(base):
    class Local(base, defer_build=True):
        x: "Alias"
    return Local

def rebuild(cls):
    Alias = int
    cls.model_rebuild()
    return cls(x="1").x

def first_use(cls):
    Alias = str
    return cls(x="1").x

print([rebuild(define(base)) for base in (BaseModel, Model)])
print([first_use(define(base)) for base in (BaseModel, Model)])
""")
    assert used.returncode == 0, used.stderr[-3000:]
    assert used.stdout == "[1, 1]\n['1', '1']\n"
