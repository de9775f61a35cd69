"""Every application the format can express generates a package that imports and works.

Each generated package is checked in a fresh interpreter with warnings as errors, the way its
users import it: modules imported first and on their own, models fully built, instances that
round-trip through model_dump and model_validate.
"""

import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from generated_apps import generate, in_fresh_interpreter, make_app


# ---- schemas that must work ----

NODE = {
    "name": "Node",
    "properties": {"children": {"type": "array", "items": "Node"}, "parent": {"type": "Node"}},
}
ALPHA = {"name": "Alpha", "properties": {"b": {"type": "Beta"}}}
BETA = {"name": "Beta", "properties": {"a": {"type": ["Alpha", "Reference"]}}}
# A cycle through extends: Base needs Leaf, which extends Base; Side is pulled in through Leaf.
BASE = {"name": "Base", "properties": {"leaves": {"type": "array", "items": "Leaf"}}}
LEAF = {"name": "Leaf", "extends": "Base", "properties": {"side": {"type": "Side"}}}
SIDE = {"name": "Side", "properties": {"back": {"type": ["Base", "Reference"]}}, "required": []}
CLASHES = [
    # Models named like what a generated module imports, with properties named like types.
    {
        "name": "Model",
        "properties": {
            "int": {"type": "integer", "default": 3},
            "date": {"type": "date", "default": "2024-02-29"},
            "type": {"type": "string", "options": ["a", "b"], "default": "a"},
            "Field": {"type": ["Optional", "Reference"]},
            "classmethod": {"type": "boolean", "options": [True]},
        },
    },
    {
        "name": "Optional",
        "extends": "Model",
        "properties": {
            "List": {"type": "array", "items": "string"},
            "Optional": {"type": "Optional"},
            "datetime": {"type": "datetime"},
            "str": {"type": "string", "default": "x"},
        },
        "custom_code": "import datetime\n\ndef stamp(self) -> datetime.date:\n    return datetime.date(2000, 1, 1)\n",
    },
    {
        "name": "Reference",
        "properties": {"Reference": {"type": "Reference"}, "Any": {"type": "any"}},
    },
    {"name": "SchemaTypes", "properties": {"ClassVar": {"type": "SchemaTypes"}}},
]

WORKING = {
    "self-reference": ([NODE], {"Node": {"children": [{"parent": {}}]}}),
    "mutual": ([ALPHA, BETA], {"Alpha": {"b": {"a": {"b": {}}}}, "Beta": {"a": {"id": "r"}}}),
    "extends-in-cycle": (
        [BASE, LEAF, SIDE],
        {"Base": {"leaves": [{"side": {"back": {"leaves": []}}}]}, "Leaf": {"side": {}}},
    ),
    "name-clashes": (
        CLASHES,
        {
            "Model": {"int": 5, "Field": {"List": ["x"], "Optional": {}}},
            "Optional": {"datetime": "2024-01-01T10:00:00", "type": "b"},
            "Reference": {"Reference": {"id": "x"}, "Any": [1]},
            "SchemaTypes": {"ClassVar": {"ClassVar": {}}},
        },
    ),
}


@pytest.mark.parametrize("schemas, instances", WORKING.values(), ids=WORKING.keys())
def test_a_valid_application_generates_a_package_that_works(
    tmp_path, capsys, assert_lint_clean, schemas, instances
):
    app = make_app(tmp_path / "app", *schemas)
    out = tmp_path / "models"
    status, stdout, err = generate(app, out, capsys=capsys)
    assert (status, err) == (0, "")
    assert stdout.endswith(f"{len(schemas)} generated, 0 unchanged, 0 skipped, 0 failed\n")
    assert_lint_clean(out)
    modules = sorted(p.stem for p in out.glob("*.py") if not p.stem.startswith("_"))
    for first in modules:  # each module imported first, on its own
        in_fresh_interpreter(out, f"import models.{first}")
    checked = in_fresh_interpreter(
        out,
        f"""
        from models import *
        import models, json
        for name in models.__all__:
            cls = getattr(models, name)
            assert cls.__pydantic_complete__, name
        for name, data in json.loads({json.dumps(json.dumps(instances))}).items():
            cls = getattr(models, name)
            obj = cls.model_validate(data)
            assert cls.model_validate(obj.model_dump()) == obj
            assert cls.model_validate_json(obj.model_dump_json()) == obj
            print(name, repr(obj))
        """,
    )
    assert checked.count("\n") == len(instances)


def test_clashing_names_keep_their_meaning(tmp_path, capsys):
    app = make_app(tmp_path / "app", *CLASHES)
    out = tmp_path / "models"
    assert generate(app, out, capsys=capsys)[0] == 0
    in_fresh_interpreter(
        out,
        """
        import datetime, pytest
        from pydantic import ValidationError
        from models import Model, Optional, Reference
        from velkor_models.classes.model import Model as BaseModel, Reference as BaseReference
        assert Model.__mro__[1] is BaseModel and Optional.__mro__[1] is Model
        m = Optional()
        # Defaults keep their types (int is an int, date a date) and are validated.
        assert (m.int, m.date, m.type, m.str) == (3, datetime.date(2024, 2, 29), "a", "x")
        assert Optional(Optional={"int": "7"}).Optional.int == 7
        assert m.stamp() == datetime.date(2000, 1, 1)  # the custom code's own datetime
        assert isinstance(Reference(Reference={"id": "r"}).Reference, BaseReference)
        for bad in ({"type": "c"}, {"classmethod": False}, {"int": "x"}):
            with pytest.raises(ValidationError):
                Optional(**bad)
        """,
    )


# Models named like what a package's __init__.py might use, or in modules named like it: each is
# what `from models import X` gives, whatever was imported before.
SELF_NAMED = [
    {"name": "Any", "properties": {"x": {"type": "any"}}},
    {"name": "TYPE_CHECKING", "properties": {"any": {"type": "Any"}}},
    {"name": "MODEL_MODULES"},
    {"name": "Importlib", "properties": {"a": {"type": ["Any", "Reference"]}}},
    {"name": "List", "properties": {"items": {"type": "array", "items": "Dict"}}},
    {"name": "Dict"},
    {"name": "Builtins"},
    {"name": "Typing", "extends": "Importlib"},
    {"name": "Getattr"},
    {"name": "Thing", "module": "AttributeError"},
    {"name": "Str", "properties": {"s": {"type": "string", "default": "x"}}},
    {"name": "Sorted"},
    {"name": "Globals"},
]


def test_every_model_name_reaches_its_model_in_any_order(tmp_path, capsys):
    app = make_app(tmp_path / "app", *SELF_NAMED)
    out = tmp_path / "models"
    status, _, err = generate(app, out, capsys=capsys)
    assert (status, err) == (0, "")
    modules = {s["name"]: s.get("module") or models_module(s["name"]) for s in SELF_NAMED}
    in_fresh_interpreter(
        out,
        f"""
        import importlib, sys
        modules = {modules!r}
        for first in modules:
            for loaded in [m for m in sys.modules if m.partition(".")[0] == "models"]:
                del sys.modules[loaded]
            importlib.import_module("models." + modules[first])  # one model's module first
            import models
            for name, module in modules.items():
                cls = getattr(models, name)
                assert isinstance(cls, type) and cls.__name__ == name, (first, name, cls)
                importlib.import_module("models." + module)
            for name in modules:  # every module loaded now, each binding its name in models
                from_package = getattr(models, name)
                assert from_package is getattr(sys.modules["models." + modules[name]], name)
            assert set(modules) <= set(dir(models)) and set(models.__all__) == set(modules)
        assert models.Str().s == "x" and models.Typing.__mro__[1] is models.Importlib
        """,
    )


# ---- deep chains of models ----


def _chain(count: int, cycle_every: int = 0) -> list[dict]:
    """C0 needs C1, which needs C2, ...: by a field and by extends in turn; with ``cycle_every``,
    every so many links go through a model of a cycle (C<i> and its Twin<i>)."""
    schemas = []
    for i in range(count):
        schema: dict = {"name": f"C{i}", "properties": {"n": {"type": "integer"}}}
        following = f"C{i + 1}"
        if cycle_every and i % cycle_every == 0:
            twin = {"name": f"Twin{i}", "properties": {"back": {"type": [f"C{i}", "Reference"]}}}
            if i + 1 < count:
                twin["properties"]["next"] = {"type": following}
            schemas.append(twin)
            schema["properties"]["twin"] = {"type": [f"Twin{i}", "Reference"]}
        elif i + 1 < count and i % 2:
            schema["extends"] = following
        elif i + 1 < count:
            schema["properties"]["next"] = {"type": following}
        schemas.append(schema)
    return schemas


def test_a_long_chain_imports_head_first(tmp_path, capsys, assert_lint_clean):
    """250 models, each needing the next: any module imports first on its own, with the
    interpreter's own recursion limit, and the verify step holds the package to that."""
    app = make_app(tmp_path / "app", *_chain(250))
    out = tmp_path / "models"
    status, stdout, err = generate(app, out, capsys=capsys)
    assert (status, err) == (0, "")
    for head in ("c0", "c1", "c120"):  # each imported first, in a fresh interpreter
        in_fresh_interpreter(
            out,
            f"""
            import sys, models.{head}
            from models import C{head[1:]} as head
            assert head.__pydantic_complete__ and len(sys.modules["models"].__all__) == 250
            assert sys.getrecursionlimit() == 1000
            """,
        )
    assert_lint_clean(out)  # the block that loads the chain first binds nothing that stays


# A recursion limit that every module of _chain(40, 3) imported first stays well within when no
# import nests more than 8 deep (about 115 frames are needed), and that the same modules imported
# as deep as the chain is long exceed (about 365).
RECURSION_BUDGET = 200


@pytest.mark.parametrize("chain_depth, fails", [(4, False), (1000, True)])
def test_verify_holds_every_module_to_a_shallow_first_import(
    tmp_path, capsys, monkeypatch, chain_depth, fails
):
    """With the generator's limit lowered, every module, each imported first, stays within the
    verify step's bound under a recursion limit that a chain imported as deep as it is long
    exceeds; with the limit out of reach, the verify step sees that before any user does."""
    import velkor_models.generation.plan as plan
    import velkor_models.generation.verify as verify

    monkeypatch.setattr(plan, "CHAIN_DEPTH", chain_depth)
    monkeypatch.setattr(verify, "MAX_NESTED_IMPORTS", 4 + 4)
    schemas = _chain(40, cycle_every=3)
    app = make_app(tmp_path / "app", *schemas)
    out = tmp_path / "models"
    status, stdout, err = generate(app, out, capsys=capsys)
    if fails:
        assert status == 1
        assert "C0: the written module does not work: importing models.c0 first nests " in err
        return
    assert (status, err) == (0, "")
    modules = [models_module(schema["name"]) for schema in schemas]
    in_fresh_interpreter(
        out,
        f"""
        import importlib, sys
        for module in {modules!r}:
            for loaded in [m for m in sys.modules if m.partition(".")[0] == "models"]:
                del sys.modules[loaded]
            sys.setrecursionlimit({RECURSION_BUDGET})
            try:
                importlib.import_module("models." + module)
            finally:
                sys.setrecursionlimit(1000)
        """,
    )


# ---- large reference cycles ----


def _ring(count: int, prefix: str = "R") -> list[dict]:
    """R00 holds a list of R01, ... and the last a list of R00: building any of them walks all of
    them, the deepest shape of a cycle measured (about 20 frames of the recursion limit each)."""
    names = [f"{prefix}{i:02d}" for i in range(count)]
    return [
        {"name": name, "properties": {"next": {"type": "array", "items": [after, "Reference"]}}}
        for name, after in zip(names, names[1:] + names[:1])
    ]


def test_a_large_cycle_is_built_on_first_use(tmp_path, capsys, monkeypatch, assert_lint_clean):
    """The models of a cycle above the threshold, and those that need one, are built on first use:
    nothing builds them at import; asked for through the package, or first used, each is built."""
    import velkor_models.generation.plan as plan

    monkeypatch.setattr(plan, "DEFERRED_CYCLE", 2)
    ring = _ring(3)
    ring[0]["properties"]["leaf"] = {"type": "Leaf"}
    hub = {"name": "Hub", "properties": {"r": {"type": "R01"}}}
    leaf = {"name": "Leaf", "properties": {"n": {"type": "integer", "default": 1}}}
    pair = [{"name": "Ping", "properties": {"pong": {"type": "Pong"}}}]
    pair.append({"name": "Pong", "properties": {"ping": {"type": ["Ping", "Reference"]}}})
    app = make_app(tmp_path / "app", *ring, hub, leaf, *pair)
    out = tmp_path / "models"
    status, stdout, err = generate(app, out, capsys=capsys)
    assert (status, err) == (0, "")
    assert generate(app, out, "--check", capsys=capsys)[0] == 0  # the index lists them alike
    assert_lint_clean(out)
    shared = (out / "_cycle_r00.py").read_text()
    assert "class R00(Model, defer_build=True):" in shared and "model_rebuild" not in shared
    assert "class Hub(Model, defer_build=True):" in (out / "hub.py").read_text()
    assert "defer_build" not in (out / "leaf.py").read_text()
    # A cycle at the threshold is built at import, as before.
    assert "Ping.model_rebuild()" in (out / "_cycle_ping.py").read_text()
    assert '"""R01, defined in _cycle_r00 with the other models of its cycle."""' in (
        out / "r01.py"
    ).read_text()
    in_fresh_interpreter(
        out,
        """
        import models.hub, models.leaf
        from pydantic import BaseModel
        assert not models.hub.Hub.__pydantic_complete__
        assert models.leaf.Leaf.__pydantic_complete__
        from models import R01  # built as it is handed out
        assert R01.__pydantic_complete__
        class Mine(BaseModel):  # so that it can be a field of the application's own models
            r: R01
        assert Mine.model_validate({"r": {"next": [{"id": "x"}]}}).r.next[0].id == "x"
        hub = models.hub.Hub.model_validate({"r": {"next": [{"next": [{"leaf": {}}]}]}})
        assert models.hub.Hub.__pydantic_complete__
        assert hub.r.next[0].next[0].leaf.n == 1
        """,
    )


def test_a_cycle_too_deep_to_build_at_import_is_built_on_first_use(tmp_path, capsys, monkeypatch):
    """80 models in a ring: built at import, the package does not import (the check names why, once,
    with the models it takes down); built on first use, it works."""
    import velkor_models.generation.plan as plan

    app = make_app(tmp_path / "app", *_ring(80))
    with monkeypatch.context() as eager:
        eager.setattr(plan, "DEFERRED_CYCLE", 1000)
        status, stdout, err = generate(app, tmp_path / "eager" / "models", capsys=capsys)
    assert status == 1
    assert err.count("\n") == 1, err
    assert (
        "R00: the written module does not work: importing models._cycle_r00 fails: RecursionError: "
        "maximum recursion depth exceeded"
    ) in err
    assert err.endswith(" (and so do R01, R02, R03, R04, R05 and 74 more)\n")
    assert stdout.splitlines()[-1] == "0 generated, 0 unchanged, 0 skipped, 80 failed"
    out = tmp_path / "models"
    status, stdout, err = generate(app, out, capsys=capsys)
    assert (status, err) == (0, "")
    assert in_fresh_interpreter(out, "from models import R42; print(R42().next)") == "None\n"


def test_verify_names_a_model_built_on_first_use_that_does_not_build(
    tmp_path, capsys, monkeypatch
):
    """The models built on first use are built together, once; when that fails, the model whose
    own annotations do not resolve is named, and the models that need it fail with it."""
    import velkor_models.generation.plan as plan

    monkeypatch.setattr(plan, "DEFERRED_CYCLE", 2)
    ring = _ring(3)
    ring[1]["custom_code"] = "extra: Optional[Nope] = None\n"
    app = make_app(tmp_path / "app", *ring, MONEY)
    status, stdout, err = generate(app, tmp_path / "models", capsys=capsys)
    assert status == 1
    assert err.splitlines() == [
        f"error: {app}/config/r01/model.json: R01: the written module does not work: R01 does not "
        "build: NameError: name 'Nope' is not defined"
    ]
    assert stdout.splitlines()[-1] == "1 generated, 0 unchanged, 0 skipped, 3 failed"


def test_a_module_that_fails_is_imported_once(tmp_path, capsys):
    """The shared module of a cycle that fails at import is not run again for each model that
    gives a class of it, nor for the models that need them."""
    ran = tmp_path / "ran.txt"
    ring = _ring(3)
    ring[1]["custom_code"] = (
        f"with open({str(ran)!r}, 'a') as ran:\n    ran.write('ran\\n')\n\n"
        "raise RuntimeError('refused')\n"
    )
    hub = {"name": "Hub", "properties": {"r": {"type": "R02"}}}
    app = make_app(tmp_path / "app", *ring, hub, MONEY)
    status, stdout, err = generate(app, tmp_path / "models", capsys=capsys)
    assert status == 1
    assert err.splitlines() == [
        f"error: {app}/config/r00/model.json: R00: the written module does not work: importing "
        "models._cycle_r00 fails: RuntimeError: refused (and so do R01, R02, Hub)"
    ]
    assert ran.read_text() == "ran\n"
    assert stdout.splitlines()[-1] == "1 generated, 0 unchanged, 0 skipped, 4 failed"


def test_text_from_the_input_is_escaped_in_the_generated_text(tmp_path, capsys):
    """A schema's folder name reaches each module's header comment: line breaks of any kind or a
    backslash must neither break the module nor read as code. (A name that is not UTF-8 is
    refused when the application is read.)"""
    folders = {
        "Newline": "a\nimport os; os.exit(3)\nb",
        "Carriage": "a\rb",
        "Separator": "a\u2028b\u0085c\x0cd",
        "Backslash": "a\\nb",
    }
    app = tmp_path / "app"
    for name, folder in folders.items():
        (app / "config" / folder).mkdir(parents=True)
        (app / "config" / folder / "model.json").write_text(json.dumps({"name": name}))
    # A cycle: its members' re-exporting modules name the schema too.
    make_app(app, {"name": "Ping", "properties": {"p": {"type": ["Pong", "Reference"]}}})
    make_app(app, {"name": "Pong", "properties": {"p": {"type": ["Ping", "Reference"]}}})
    os.rename(app / "config" / "pong", app / "config" / "po\nng")
    out = tmp_path / "models"
    status, _, err = generate(app, out, capsys=capsys)
    assert (status, err) == (0, "")
    for name, folder in {**folders, "Pong": "po\nng"}.items():
        shown = ascii(folder)[1:-1]  # each character escaped as Python would
        first = (out / f"{models_module(name)}.py").read_text().splitlines()[0]
        assert first == f"# Generated by velkor-models from config/{shown}/model.json.", name
    in_fresh_interpreter(out, "from models import *; import models.pong, models._cycle_ping")


# ---- schemas that must be refused, each naming the file and the property ----

MONEY = {"name": "Money", "properties": {"amount": {"type": "integer"}}, "required": ["amount"]}


def _with(schema: dict, **changes) -> dict:
    return {**schema, **changes}


PRICE = {"name": "Price", "properties": {"money": {"type": "Money"}}}
REFUSED = {
    "unknown-type": (
        [MONEY, {"name": "Price", "properties": {"value": {"type": "Mony"}}}],
        "price/model.json: Price: property 'value': unknown type 'Mony' (did you mean 'Money'?)",
        {"Price"},
    ),
    "unknown-base": (
        [MONEY, {"name": "Price", "extends": "Mone"}],
        "Price: extends unknown model 'Mone' (did you mean 'Money'?)",
        {"Price"},
    ),
    "inheritance-cycle": (
        [MONEY, _with(PRICE, extends="Cost"), {"name": "Cost", "extends": "Price"}],
        "inheritance cycle: Cost extends Price extends Cost",
        {"Price", "Cost"},
    ),
    "list-default-not-a-list": (
        [
            MONEY,
            {
                "name": "Price",
                "properties": {"tags": {"type": "array", "items": "string", "default": "all"}},
            },
        ],
        "Price: property 'tags': default 'all' is not an array",
        {"Price"},
    ),
    "string-default-false": (
        [MONEY, {"name": "Price", "properties": {"label": {"type": "string", "default": False}}}],
        "property 'label': default False is not a string",
        {"Price"},
    ),
    "default-not-an-option": (
        [
            MONEY,
            {
                "name": "Price",
                "properties": {"tier": {"type": "string", "options": ["a"], "default": "b"}},
            },
        ],
        "property 'tier': default 'b' is not one of the property's options ['a']",
        {"Price"},
    ),
    "mapping-default-missing-required": (
        [MONEY, _with(PRICE, properties={"money": {"type": "Money", "default": {}}})],
        "default {} is not a Money: missing required ['amount'] properties",
        {"Price"},
    ),
    "mapping-default-unknown-key": (
        [
            MONEY,
            _with(
                PRICE,
                properties={"money": {"type": "Money", "default": {"amount": 1, "cur": "EUR"}}},
            ),
        ],
        "is not a Money: unknown ['cur'] properties",
        {"Price"},
    ),
    "item-of-wrong-type": (
        [
            MONEY,
            {
                "name": "Price",
                "properties": {"steps": {"type": "array", "items": "integer", "default": [1, "2"]}},
            },
        ],
        "default [1, '2'] has item 1 '2' that is not an integer",
        {"Price"},
    ),
    "failed-dependency": (
        [
            _with(MONEY, properties={"amount": {"type": "integer", "default": "many"}}),
            PRICE,
            {"name": "Cart", "properties": {"p": {"type": "Price"}}},
        ],
        "Price: depends on Money, which failed",
        {"Money", "Price", "Cart"},
    ),
    # Names no package can serve: the package's own, one that Python reads as another, and one
    # that importing a module of the same name would replace in the package.
    "dunder-class-name": (
        [{"name": "__path__"}],
        "__path__/model.json: the class name __path__ is reserved: names like __x__ are the "
        "package's own",
        {"__path__"},
    ),
    "future-import-name": (
        [{"name": "annotations", "module": "notes"}],
        "the class name annotations is reserved: every generated module binds it",
        {"annotations"},
    ),
    "not-nfkc": (
        [{"name": "\uff2doney"}],
        "Python reads the name '\uff2doney' as 'Money' (its NFKC form)",
        {"\uff2doney"},
    ),
    "class-named-like-a-module": (
        [{"name": "OrderLine"}, {"name": "order_line", "module": "line"}, {"name": "item"}],
        "the class name order_line is also the name of a module of the package (order_line.py): "
        "once that module is imported, the package's attribute order_line is the module, not "
        "the class",
        {"order_line", "item"},
    ),
}


@pytest.mark.parametrize("schemas, message, failed", REFUSED.values(), ids=REFUSED.keys())
def test_a_broken_schema_fails_with_its_dependents_only(tmp_path, capsys, schemas, message, failed):
    schemas = [*schemas, {"name": "Bystander", "properties": {"n": {"type": "integer"}}}]
    app = make_app(tmp_path / "app", *schemas)
    out = tmp_path / "models"
    status, stdout, err = generate(app, out, capsys=capsys)
    assert status == 1
    assert message in err
    assert f"error: {app / 'config'}" in err
    names = {s["name"] for s in schemas}
    summary = f"{len(names - failed)} generated, 0 unchanged, 0 skipped, {len(failed)} failed"
    assert stdout.splitlines()[-1] == summary
    listed = in_fresh_interpreter(out, "import models; print(' '.join(models.__all__))")
    assert listed.split() == sorted(names - failed)


def test_a_redefined_property_drops_the_inherited_options(tmp_path, capsys):
    parent = {"name": "Parent", "properties": {"kind": {"type": "string", "options": ["a"]}}}
    child = {"name": "Child", "extends": "Parent", "properties": {"kind": {"type": "string"}}}
    out = tmp_path / "models"
    assert generate(make_app(tmp_path / "app", parent, child), out, capsys=capsys)[0] == 0
    in_fresh_interpreter(
        out,
        """
        import pytest
        from pydantic import ValidationError
        from models import Child, Parent
        assert Child(kind="anything").kind == "anything"
        with pytest.raises(ValidationError):
            Parent(kind="anything")
        """,
    )


def test_verify_catches_a_module_that_fails_at_import(tmp_path, capsys):
    broken = {
        "name": "Broken",
        "custom_code": "import math\n\nLIMIT: ClassVar[float] = math.sqrt(-1)\n",
    }
    user = {"name": "User", "properties": {"b": {"type": "Broken"}}}
    app = make_app(tmp_path / "app", broken, user, MONEY)
    out = tmp_path / "models"
    status, stdout, err = generate(app, out, capsys=capsys)
    assert status == 1
    assert "Broken: the written module does not work: importing models.broken fails: " in err
    assert "ValueError: math domain error" in err
    assert stdout.splitlines()[-1] == "1 generated, 0 unchanged, 0 skipped, 2 failed"
    assert in_fresh_interpreter(out, "import models; print(models.__all__)") == "['Money']\n"
    status, stdout, err = generate(
        app, tmp_path / "unchecked" / "models", "--no-verify", capsys=capsys
    )
    assert (status, err) == (0, "")


def test_verify_imports_a_module_written_in_the_same_tick_as_the_folder_was_read(tmp_path):
    """The import system lists a folder again only when its modification time changes, and files
    written within one tick of that clock leave it unchanged: a module written then must still be
    imported by the check (it was reported as missing, now and then, on a busy machine)."""
    from velkor_models.generation.render import render_init
    from velkor_models.generation.verify import Verifier

    out = tmp_path / "models"
    out.mkdir()
    seen = tmp_path / "seen"
    base = "from velkor_models.classes.model import Model\n"
    (out / "a.py").write_text(
        f"{base}open({str(seen)!r}, 'w').close()\n\nclass A(Model):\n    n: int = 0\n"
    )
    (out / "__init__.py").write_text(render_init({"A": "a", "B": "b"}))
    verifier = Verifier("models", out, {"A": "a", "B": "b"})
    verifier.start()
    verifier.written(["a"])
    deadline = time.monotonic() + 60
    while not seen.exists():  # the check has imported a, and listed the folder
        assert time.monotonic() < deadline
        time.sleep(0.01)
    before = os.stat(out)
    (out / "b.py").write_text(f"{base}\nclass B(Model):\n    n: int = 0\n")
    os.utime(out, ns=(before.st_atime_ns, before.st_mtime_ns))  # as if in the same tick
    verifier.written(["b"])
    assert verifier.check({"A": "a", "B": "b"}, {}) == []


def test_verify_imports_the_package_under_another_name(tmp_path, capsys):
    """A module that works only where the package is called like its folder is caught."""
    fixed = {
        "name": "Fixed",
        "custom_code": "import importlib\n\n"
        "MONEY: ClassVar[object] = importlib.import_module('models.money')\n",
    }
    out = tmp_path / "models"
    status, _, err = generate(make_app(tmp_path / "app", fixed, MONEY), out, capsys=capsys)
    assert status == 1
    assert (
        "Fixed: the written module does not work: importing models.fixed fails: "
        "ModuleNotFoundError: No module named 'models'"
    ) in err


# ---- interruptions ----


def _many_models(root: Path, count: int) -> Path:
    schemas = [
        {"name": f"M{i}", "properties": {f"p{j}": {"type": "string"} for j in range(20)}}
        for i in range(count)
    ]
    return make_app(root, *schemas)


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_an_interrupted_run_stops_cleanly(tmp_path, signum, status):
    app = _many_models(tmp_path / "app", 200)
    out = tmp_path / "models"
    out.mkdir()
    (out / ".m1.py.velkor-models-0123456789abcdef.tmp").write_text("left by a killed run")
    process = subprocess.Popen(
        [sys.executable, "-m", "velkor_models", "generate", str(app), "--out", str(out)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**os.environ, "PYTHONUNBUFFERED": "1"},
    )
    assert process.stdout is not None
    written = 0
    for line in process.stdout:  # interrupt once a few models are written
        written += line.startswith("generated ")
        if written == 5:
            break
    process.send_signal(signum)
    rest, err = process.communicate(timeout=60)
    assert process.returncode == status, err
    assert "Traceback" not in err
    summary = rest.splitlines()[-1]
    assert summary.endswith(f"(interrupted by {signal.Signals(signum).name})")
    generated = int(summary.split()[0])
    assert 4 <= generated < 200
    assert not [p for p in out.iterdir() if p.name.endswith(".tmp")]
    listed = in_fresh_interpreter(out, "import models; print(len(models.__all__))")
    assert int(listed) == generated


# ---- any application ----

TYPE_NAMES = ["string", "integer", "number", "boolean", "date", "datetime", "any", "object"]
MODEL_NAMES = [
    "Node",
    "Alpha",
    "Beta",
    "Model",
    "Optional",
    "Field",
    "List",
    "Union",
    "Gamma",
    "Delta",
    "Item",
    "Order",
]
# Keys as real data has them: names that clash with what the generated code uses, punctuation,
# "$" and "@" first, a digit first, keywords and soft keywords, pydantic's and the metaclass's
# names, letters Python reads otherwise (NFKC), and keys that differ only in case or punctuation.
PROPERTY_NAMES = [
    "id",
    "date",
    "int",
    "str",
    "type",
    "value",
    "kids",
    "parent",
    "status",
    "List",
    "Optional",
    "Field",
    "Alpha",
    "Node",
]
HOSTILE_KEYS = [
    "$schema",
    "$ref",
    "@type",
    "x-request-id",
    "default-value",
    "1st",
    "class",
    "def",
    "match",
    "case",
    "_",
    "_id",
    "schema",
    "json",
    "copy",
    "register",
    "model_dump",
    "model_config",
    "schema_type",
    "class_fingerprint",
    "\uff46oo",
    "foo",
    "Foo",
    "f-oo",
    "f.oo",
    "f oo",
    "validate_foo_options",
    "\u00e9t\u00e9",
    "\ufb01le",
    "a\nb",
    "'\"\\",
]
KEYS = st.one_of(
    st.sampled_from(PROPERTY_NAMES),
    st.sampled_from(HOSTILE_KEYS),
    st.text(st.characters(exclude_categories=("Cs",)), min_size=1, max_size=6),
)
SIMPLE_VALUES = {
    "string": "s",
    "integer": 1,
    "number": 1.5,
    "boolean": True,
    "date": "2024-01-01",
    "datetime": "2024-01-01T00:00:00",
    "any": [1],
    "object": {"k": 1},
    "Reference": {"id": "r"},
}


@st.composite
def limited(draw):
    """A property with limits, and a default that keeps them."""
    kind = draw(st.sampled_from(["integer", "number", "string", "array"]))
    if kind in ("integer", "number"):
        value = draw(st.integers(-50, 50))
        prop = {"type": kind, "default": value if kind == "integer" else value + 0.5}
        below = draw(st.integers(0, 5))
        prop[draw(st.sampled_from(["minimum", "exclusive_minimum"]))] = value - below - (below == 0)
        prop[draw(st.sampled_from(["maximum", "exclusive_maximum"]))] = value + 1 + draw(st.integers(0, 5))
        if kind == "integer" and draw(st.booleans()):
            step = draw(st.sampled_from([1, 2, 5]))
            prop["default"] = value - value % step
            prop["multiple_of"] = step
            prop.pop("minimum", None)
            prop.pop("exclusive_minimum", None)
            prop["minimum"] = prop["default"]
        return prop
    if kind == "string":
        text = draw(st.text("abc", max_size=5))
        prop = {"type": "string", "default": text, "min_length": len(text) - draw(st.integers(0, len(text)))}
        prop["max_length"] = len(text) + draw(st.integers(0, 3))
        if draw(st.booleans()):
            prop["pattern"] = "^[abc]*$"
        if draw(st.booleans()):
            prop = {"type": "string", "format": "uuid", "default": "00000000-0000-0000-0000-00000000000A"}
        return prop
    items = draw(st.lists(st.integers(0, 9), unique=True, max_size=4))
    return {
        "type": "array",
        "items": "integer",
        "default": items,
        "min_items": draw(st.integers(0, len(items))),
        "max_items": len(items) + draw(st.integers(0, 2)),
        "unique_items": True,
    }


@st.composite
def applications(draw):
    """1 to 30 models with random fields under hostile keys, arrays, unions (with Reference),
    self-references, cycles, acyclic extends, options, limits and defaults; required fields only
    where a finite instance exists (types that are not models, or models defined earlier)."""
    names = draw(st.lists(st.sampled_from(MODEL_NAMES), min_size=1, max_size=12, unique=True))
    names += [f"Extra{i}" for i in range(draw(st.integers(0, 30 - len(names))))]
    schemas = []
    for index, name in enumerate(names):
        extends = draw(st.sampled_from(["BaseObject", *names[:index]]))
        inherited = set()
        if extends != "BaseObject":
            base = next(s for s in schemas if s["name"] == extends)
            inherited = set(base["properties"]) | base["_inherited"]
        properties, required = {}, []
        for prop_name in draw(st.lists(KEYS, max_size=4, unique=True)):
            if prop_name in inherited:
                continue
            kind = draw(st.sampled_from(["simple", "model", "array", "union", "options", "limited"]))
            earlier = names[:index]
            if kind == "simple":
                prop = {"type": draw(st.sampled_from([*TYPE_NAMES, "Reference"]))}
                if draw(st.booleans()):
                    prop["default"] = SIMPLE_VALUES[prop["type"]]
            elif kind == "model":
                prop = {"type": draw(st.sampled_from(names))}
            elif kind == "array":
                prop = {"type": "array", "items": draw(st.sampled_from([*TYPE_NAMES, *names]))}
            elif kind == "union":
                prop = {"type": [draw(st.sampled_from(names)), "Reference"]}
            elif kind == "options":
                prop = {"type": "string", "options": ["a", "b"], "default": "a"}
            else:
                prop = draw(limited())
            safe = (
                prop["type"] in ("Reference", *TYPE_NAMES, *earlier)
                or isinstance(prop["type"], list)
                or (prop["type"] == "array")
            )
            if safe and "default" not in prop and draw(st.booleans()):
                required.append(prop_name)
            properties[prop_name] = prop
        schemas.append(
            {
                "name": name,
                "extends": extends,
                "properties": properties,
                "required": required,
                "_inherited": inherited | set(properties),
            }
        )
    order = draw(st.permutations(range(len(schemas))))
    for schema in schemas:
        del schema["_inherited"]
    return schemas, order


def instance_data(name: str, schemas: dict) -> dict:
    """Data for a model under the data's own keys: a value for each required property, and each
    default given explicitly (it keeps the property's limits)."""
    schema = schemas[name]
    chain = [schema]
    while chain[-1].get("extends", "BaseObject") != "BaseObject":
        chain.append(schemas[chain[-1]["extends"]])
    data = {}
    for part in chain:
        for prop_name, prop in part["properties"].items():
            if "default" in prop:
                data[prop_name] = prop["default"]
        for prop_name in part["required"]:
            prop = part["properties"][prop_name]
            kind = prop["type"]
            if isinstance(kind, list):
                data[prop_name] = {"id": "r"}
            elif kind == "array":
                data[prop_name] = []
            elif kind in SIMPLE_VALUES:
                data[prop_name] = SIMPLE_VALUES[kind]
            else:
                data[prop_name] = instance_data(kind, schemas)
    return data


@settings(
    max_examples=25,
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)
@given(applications())
def test_any_application_generates_a_package_that_works(
    tmp_path_factory, capsys, assert_lint_clean, drawn
):
    schemas, order = drawn
    root = tmp_path_factory.mktemp("app")
    app = make_app(root / "app", *schemas)
    out = root / "models"
    status, stdout, err = generate(app, out, "--no-verify", capsys=capsys)
    # The one refusal a drawn application may meet: a subclass's key that is the Python name of
    # an inherited field (its base's "_id" is the field "id"), which would read as both fields.
    refused = set()
    for line in err.splitlines():
        found = _REFUSED_KEY.search(line) or _FOLLOWS.search(line)
        assert found, err
        refused.add(found.group(1))
    assert (status == 1) == bool(refused), err
    assert_lint_clean(out)
    by_name = {s["name"]: s for s in schemas}
    modules = [s["name"] for s in schemas if s["name"] not in refused]
    first = [name for name in (schemas[i]["name"] for i in order) if name not in refused]
    instances = {name: instance_data(name, by_name) for name in modules}
    in_fresh_interpreter(
        out,
        f"""
        import importlib, json
        import models
        modules = json.loads({json.dumps(json.dumps({n: models_module(n) for n in modules}))})
        for name in {first!r}:
            importlib.import_module("models." + modules[name])
        for name, data in json.loads({json.dumps(json.dumps(instances))}).items():
            cls = getattr(models, name)
            assert cls.__pydantic_complete__, name
            obj = cls.model_validate(data)
            # The data's own keys come back, through Python and through JSON.
            assert obj.model_dump(mode="json", exclude_unset=True) == data, name
            again = cls.model_validate_json(json.dumps(data))
            assert json.loads(again.model_dump_json(exclude_unset=True)) == data, name
            assert cls.model_validate(obj.model_dump()) == obj, name
            assert cls.model_validate_json(obj.model_dump_json()) == obj, name
        """,
    )


_REFUSED_KEY = re.compile(r": (\w+): property .*: the key is the Python name of the inherited field")
_FOLLOWS = re.compile(r": (\w+): depends on \w+, which failed$")


def models_module(name: str) -> str:
    from velkor_models.classes.records.dependencies import to_snake_case

    return to_snake_case(name)


def test_a_rerun_after_an_edit_to_a_cycle_member_rewrites_its_cycle(tmp_path, capsys):
    app = make_app(tmp_path / "app", ALPHA, BETA, MONEY)
    out = tmp_path / "models"
    generate(app, out, capsys=capsys)
    make_app(app, _with(BETA, properties={**BETA["properties"], "n": {"type": "integer"}}))
    status, stdout, _ = generate(app, out, capsys=capsys)
    assert status == 0
    assert stdout.splitlines()[-1] == "2 generated, 1 unchanged, 0 skipped, 0 failed"
    assert "n: Optional[int] = None" in (out / "_cycle_alpha.py").read_text()


def test_verify_gives_up_on_a_module_that_never_finishes_importing(tmp_path, capsys, monkeypatch):
    import velkor_models.generation.verify as verify

    monkeypatch.setattr(verify, "CHECK_TIMEOUT", 3.0)
    monkeypatch.setattr(verify, "CHECK_TIMEOUT_PER_MODEL", 0.0)
    stuck = {"name": "Stuck", "custom_code": "import time\n\nwhile True:\n    time.sleep(0.1)\n"}
    out = tmp_path / "models"
    status, _, err = generate(make_app(tmp_path / "app", stuck, MONEY), out, capsys=capsys)
    assert status == 1
    # The module that never finished is named, and its model leaves the index.
    assert "Stuck: the written module does not work: importing models.stuck took over" in err
    assert in_fresh_interpreter(out, "import models; print(models.__all__)") == "['Money']\n"
