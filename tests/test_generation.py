"""Every application the format can express generates a package that imports and works.

Each generated package is checked in a fresh interpreter with warnings as errors, the way its
users import it: modules imported first and on their own, models fully built, instances that
round-trip through model_dump and model_validate.
"""

import json
import os
import signal
import subprocess
import sys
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
def test_a_valid_application_generates_a_package_that_works(tmp_path, capsys, schemas, instances):
    app = make_app(tmp_path / "app", *schemas)
    out = tmp_path / "models"
    status, stdout, err = generate(app, out, capsys=capsys)
    assert (status, err) == (0, "")
    assert stdout.endswith(f"{len(schemas)} generated, 0 unchanged, 0 skipped, 0 failed\n")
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
def test_any_application_generates_a_package_that_works(tmp_path_factory, capsys, drawn):
    schemas, order = drawn
    root = tmp_path_factory.mktemp("app")
    app = make_app(root / "app", *schemas)
    out = root / "models"
    status, stdout, err = generate(app, out, "--no-verify", capsys=capsys)
    assert (status, err) == (0, "")
    by_name = {s["name"]: s for s in schemas}
    modules = [s["name"] for s in schemas]
    first = [modules[i] for i in order]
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
    status, _, err = generate(make_app(tmp_path / "app", stuck), tmp_path / "models", capsys=capsys)
    assert status == 1
    assert "importing the written package took over 3 s" in err
