"""Generated packages type-check: mypy --strict and pyright find no error in them, and a type
checker sees the real classes through the package (``from models import Order``)."""

import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import velkor_models.cli as cli

ROOT = Path(__file__).resolve().parents[1]
EXAMPLE_APP = ROOT / "examples" / "shop" / "app"
# Beside the shop: a cycle through extends and unions, names that clash with what the generated
# code imports, defaults that the model validates (a date, a model as a mapping), custom code.
EXTRA_SCHEMAS = [
    {
        "name": "Node",
        "properties": {
            "kids": {"type": "array", "items": "Node"},
            "up": {"type": ["Leaf", "Reference"]},
        },
    },
    {
        "name": "Leaf",
        "extends": "Node",
        "properties": {"date": {"type": "date", "default": "2024-02-29"}},
    },
    {
        "name": "Model",
        "properties": {
            "int": {"type": "integer", "default": 3},
            "type": {"type": "string", "options": ["a", "b"], "default": "a"},
            "price": {"type": "Money", "default": {"amount_minor": 1, "currency": "EUR"}},
            "Optional": {"type": "Model"},
        },
        "custom_code": "def doubled(self) -> float:\n    return self.int * 2.0\n",
    },
    {
        # Keys that are not Python names, limits, formats and descriptions.
        "name": "Event",
        "title": "Event",
        "description": "Something that happened.",
        "properties": {
            "$schema": {"type": "string", "format": "uri", "description": "Its schema."},
            "1st": {"type": "integer", "minimum": 1, "default": 1, "examples": [1]},
            "class": {"type": "array", "items": "string", "unique_items": True, "max_items": 3},
            "kind": {"type": "string", "options": ["a", "b"], "pattern": "^[ab]$", "deprecated": True},
            "when": {"type": "date", "title": "When", "default": "2024-01-01"},
        },
        "required": ["class"],
    },
    # Named like what the package's __init__.py could use, in modules named like built-ins.
    {
        "name": "TYPE_CHECKING",
        "properties": {"kinds": {"type": "array", "items": "Str"}},
        "required": ["kinds"],
    },
    {"name": "Str", "properties": {"d": {"type": "Dict"}}, "required": ["d"]},
    {"name": "Dict", "properties": {"n": {"type": "integer"}}, "required": ["n"]},
    {"name": "List"},
    # A cycle above the threshold the fixture sets (2): its models are built on first use.
    {"name": "Rock", "properties": {"next": {"type": "array", "items": ["Paper", "Reference"]}}},
    {"name": "Paper", "properties": {"next": {"type": ["Scissors", "Reference"]}}},
    {"name": "Scissors", "properties": {"next": {"type": "Rock"}, "n": {"type": "integer"}}},
]
USER_CODE = """\
from models import TYPE_CHECKING, Dict, Event, Leaf, Model, Order, Paper, Rock, Scissors, Str

order: Order = Order.model_validate({"id": "o", "customer": {"id": "c"}, "lines": []})
total: int = order.total_minor()
leaf = Leaf()
assert leaf.date.year == 2024
doubled: float = Model().doubled()
count: int = TYPE_CHECKING(kinds=[Str(d=Dict(n=1))]).kinds[0].d.n
event = Event.model_validate({"$schema": "https://example.org/", "class": ["x"]})
first: int = event.field_1st
schema_url: str | None = event.schema_
paper = Paper.model_validate({"next": {"n": 1}})
throws: int | None = paper.next.n if isinstance(paper.next, Scissors) else None
rocks: int = len(Rock(next=[paper]).next or [])
"""
WRONG_USER_CODE = 'from models import Money\n\nMoney(amount_minor="1", currency="EUR")\n'


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    work = tmp_path_factory.mktemp("typed")
    app = Path(shutil.copytree(EXAMPLE_APP, work / "app"))
    for schema in EXTRA_SCHEMAS:
        folder = app / "config" / schema["name"].lower()
        folder.mkdir()
        (folder / "model.json").write_text(json.dumps(schema))
    import velkor_models.generation.plan as plan

    with pytest.MonkeyPatch.context() as patched:
        patched.setattr(plan, "DEFERRED_CYCLE", 2)
        assert cli.main(["generate", str(app), "--out", str(work / "models"), "--quiet"]) == 0
    assert "defer_build=True" in (work / "models" / "_cycle_paper.py").read_text()
    (work / "use.py").write_text(USER_CODE)
    (work / "wrong.py").write_text(WRONG_USER_CODE)
    # The package's own sources and stubs, as an installed package provides them.
    (work / "pyrightconfig.json").write_text(
        json.dumps({"extraPaths": [str(ROOT / "src")], "pythonVersion": "3.12"})
    )
    return work


def _run(work: Path, *args: str) -> subprocess.CompletedProcess[str]:
    env = {**os.environ, "MYPYPATH": str(ROOT / "src"), "MYPY_CACHE_DIR": str(work / ".mypy")}
    return subprocess.run(args, cwd=work, capture_output=True, text=True, env=env)


def test_mypy_strict_finds_no_error(package):
    checked = _run(package, sys.executable, "-m", "mypy", "--strict", "models", "use.py")
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_pyright_finds_no_error(package):
    checked = _run(package, *_pyright_args("models", "use.py"))
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert re.search(r"^0 errors", checked.stdout, re.M), checked.stdout


def test_type_checkers_see_the_real_classes(package):
    """A mistake in using a model is caught: the package gives its classes, not Any."""
    mypy = _run(package, sys.executable, "-m", "mypy", "--strict", "wrong.py")
    assert mypy.returncode == 1
    assert 'Argument "amount_minor" to "Money" has incompatible type "str"' in mypy.stdout
    pyright = _run(package, *_pyright_args("wrong.py"))
    assert pyright.returncode == 1
    assert '"Literal[\'1\']" is not assignable to "int"' in pyright.stdout


def _pyright_args(*paths: str) -> list[str]:
    pyright = shutil.which("pyright", path=str(Path(sys.executable).parent))
    assert pyright is not None, "pyright is a test dependency"
    return [pyright, "--pythonpath", sys.executable, *paths]
