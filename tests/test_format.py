"""What the application format says reaches the generated models: any JSON key is a property,
the limits of a value are the field's constraints, descriptions document the fields and the
models' JSON Schema, and a default never builds without end."""

import importlib.util
import json
import os
from pathlib import Path

import pytest
from pydantic import BaseModel

from generated_apps import generate, in_fresh_interpreter, make_app
from velkor_utils.models.records.schema import ObjectSchema, PropertyData

EVENT = {
    "name": "Event",
    "title": "Audit event",
    "description": 'Something that happened, as a "record".\nKept for a year.',
    "properties": {
        "$schema": {"type": "string", "format": "uri"},
        "x-request-id": {"type": "string", "format": "uuid"},
        "@type": {"type": "string", "options_set": "kinds", "default": "a"},
        "1st": {"type": "integer", "title": "First", "description": "The first one."},
        "class": {"type": "string", "examples": ["c"]},
        "schema": {"type": "array", "items": "string", "default": []},
        "register": {"type": "string", "field_name": "registry"},
        "ｆoo": {"type": "string"},
        "foo": {"type": "boolean"},
        "legacy": {"type": "string", "deprecated": "use @type"},
    },
    "required": ["x-request-id", "class"],
    "custom_code": "def describe(self) -> str:\n    return f'{self.type_}/{self.registry}'\n",
}
# Redefines the aliased "@type" without its options, and refers back to Event by a key.
SPECIAL = {
    "name": "Special",
    "extends": "Event",
    "properties": {"@type": {"type": "string"}, "$ref": {"type": "Event"}, "ref": {"type": "string"}},
}
EVENT_DATA = {
    "$schema": "https://example.org/event.json",
    "x-request-id": "0f8fad5b-d9cb-469f-a165-70867728950E",
    "@type": "b",
    "1st": 1,
    "class": "c",
    "schema": ["s"],
    "register": "r",
    "ｆoo": "f",
    "foo": True,
}


def test_any_key_is_a_property_that_reads_and_writes_the_data_s_key(tmp_path, capsys):
    app = make_app(tmp_path / "app", EVENT, SPECIAL, options={"kinds": ["a", "b"]})
    out = tmp_path / "models"
    status, _, err = generate(app, out, capsys=capsys)
    assert (status, err) == (0, "")
    in_fresh_interpreter(
        out,
        f"""
        import json, pytest
        from pydantic import ValidationError
        from models import Event, Special
        data = json.loads({json.dumps(json.dumps(EVENT_DATA))})
        for cls in (Event, Special):
            event = cls.model_validate(data)
            assert event.model_dump(mode="json", exclude_unset=True) == data
            again = cls.model_validate_json(json.dumps(data))
            assert json.loads(again.model_dump_json(exclude_unset=True)) == data
            assert list(cls.model_json_schema()["properties"])[:9] == list(data)
            assert cls.model_json_schema()["required"] == ["x-request-id", "class"]
        event = Event.model_validate(data)
        # Fields by their Python names, from custom code and from Python code alike.
        assert (event.field_1st, event.class_, event.schema__, event.foo_, event.foo) == (
            1, "c", ["s"], "f", True
        )
        assert event.schema_ == data["$schema"]
        assert event.describe() == "b/r"
        made = Event(x_request_id=data["x-request-id"], class_="c", registry="r")
        assert made.model_dump(exclude_unset=True) == {{
            "x-request-id": data["x-request-id"], "class": "c", "register": "r"
        }}
        # Options and required keys apply by the data's key; the subclass drops the options.
        with pytest.raises(ValidationError, match="@type"):
            Event.model_validate({{**data, "@type": "z"}})
        assert Special.model_validate({{**data, "@type": "z"}}).type_ == "z"
        with pytest.raises(ValidationError, match="class"):
            Event.model_validate({{"x-request-id": data["x-request-id"]}})
        nested = Special.model_validate({{**data, "$ref": data, "ref": "plain"}})
        assert nested.ref_.registry == "r" and nested.ref == "plain"
        assert nested.model_dump(mode="json", exclude_unset=True)["$ref"] == data
        """,
    )


LIMITS = {
    "name": "Limits",
    "properties": {
        "count": {"type": "integer", "minimum": 1, "exclusive_maximum": 10, "multiple_of": 3},
        "ratio": {"type": "number", "exclusive_minimum": 0, "maximum": 1},
        "code": {"type": "string", "min_length": 2, "max_length": 4, "pattern": "^[A-Z]+$"},
        "id": {"type": "string", "format": "uuid"},
        "home": {"type": "string", "format": "uri"},
        "mail": {"type": "string", "format": "email"},
        "v4": {"type": "string", "format": "ipv4"},
        "v6": {"type": "string", "format": "ipv6"},
        "tags": {"type": "array", "items": "string", "min_items": 1, "max_items": 2},
        "set": {"type": "array", "items": "integer", "unique_items": True, "default": [1, 2]},
        "picks": {"type": "array", "items": "string", "options": ["x", "y"], "unique_items": True},
    },
}
# Property: values the model takes as they are, then values it refuses.
VALUES = {
    "count": ([3, 6, 9], [0, 4, 12, "x"]),
    "ratio": ([0.5, 1], [0, 1.5]),
    "code": (["AB", "ABCD"], ["A", "ABCDE", "ab"]),
    "id": (["00000000-0000-0000-0000-00000000000a"], ["0000", "{00000000-0000-0000-0000-000000000000}"]),
    "home": (["https://example.org", "urn:isbn:0451450523"], ["example.org", "/relative"]),
    "mail": (["someone@example.org"], ["someone", "Some One <someone@example.org>"]),
    "v4": (["192.0.2.1"], ["192.0.2", "::1", "01.2.3.4"]),
    "v6": (["2001:db8::1", "::1"], ["192.0.2.1", "fe80::1%eth0"]),
    "tags": ([["a"], ["a", "b"]], [[], ["a", "b", "c"]]),
    "set": ([[], [1, 2, 3]], [[1, 1]]),
    "picks": ([["x", "y"]], [["x", "x"], ["z"]]),
}


@pytest.mark.skipif(importlib.util.find_spec("email_validator") is None, reason="email extra")
def test_limits_are_checked_and_values_kept_as_given(tmp_path, capsys):
    out = tmp_path / "models"
    status, _, err = generate(make_app(tmp_path / "app", LIMITS), out, capsys=capsys)
    assert (status, err) == (0, "")
    in_fresh_interpreter(
        out,
        f"""
        import json
        from pydantic import ValidationError
        from models import Limits
        for key, (good, bad) in json.loads({json.dumps(json.dumps(VALUES))}).items():
            for value in good:
                kept = Limits.model_validate({{key: value}}).model_dump(mode="json")[key]
                assert kept == value, (key, value, kept)
            for value in bad:
                try:
                    Limits.model_validate({{key: value}})
                except ValidationError as exc:
                    assert exc.errors()[0]["loc"][0] == key
                else:
                    raise AssertionError(f"{{key}}: {{value!r}} was accepted")
        properties = Limits.model_json_schema()["properties"]
        count = properties["count"]["anyOf"][0]
        assert (count["minimum"], count["exclusiveMaximum"], count["multipleOf"]) == (1, 10, 3)
        assert properties["code"]["anyOf"][0]["pattern"] == "^[A-Z]+$"
        assert properties["id"]["anyOf"][0]["format"] == "uuid"
        assert properties["set"]["uniqueItems"] is True
        assert properties["picks"]["anyOf"][0]["items"]["enum"] == ["x", "y"]
        assert properties["tags"]["anyOf"][0]["minItems"] == 1
        """,
    )


def test_descriptions_document_the_class_and_its_json_schema(tmp_path, capsys):
    app = make_app(tmp_path / "app", EVENT, SPECIAL, options={"kinds": ["a", "b"]})
    out = tmp_path / "models"
    assert generate(app, out, capsys=capsys)[0] == 0
    text = (out / "event.py").read_text()
    assert "class_title: ClassVar[str] = 'Audit event'" in text
    in_fresh_interpreter(
        out,
        """
        import inspect, warnings
        from models import Event, Special
        schema = Event.model_json_schema()
        assert schema["title"] == "Audit event"
        assert schema["description"] == 'Something that happened, as a "record".\\nKept for a year.'
        assert inspect.cleandoc(Event.__doc__) == schema["description"]
        first = schema["properties"]["1st"]
        assert (first["title"], first["description"]) == ("First", "The first one.")
        assert schema["properties"]["class"]["examples"] == ["c"]
        assert schema["properties"]["legacy"]["deprecated"] is True
        assert schema["properties"]["@type"]["enum"] == ["a", "b"]
        # A subclass has its own title and description, not its base's.
        special = Special.model_json_schema()
        assert special["title"] == "Special" and "description" not in special
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            Event.model_validate({"x-request-id": "0f8fad5b-d9cb-469f-a165-70867728950e", "class": "c"}).legacy
        assert "use @type" in str(caught[0].message)
        """,
    )


NODE = {"name": "Node", "properties": {"child": {"type": ["Node", "boolean"], "default": {}}}}
PING = {"name": "Ping", "properties": {"pong": {"type": "Pong", "default": {}}}}
PONG = {"name": "Pong", "properties": {"ping": {"type": ["Ping", "Reference"], "default": {}}}}
TREE = {"name": "Tree", "properties": {"kids": {"type": "array", "items": "Tree", "default": [{}]}}}
# A default may build models whose defaults build others, as long as it ends.
FINITE = [
    {"name": "Outer", "properties": {"inner": {"type": "Inner", "default": {}}}},
    {"name": "Inner", "properties": {"leaf": {"type": "Leaf", "default": {"n": 2}}}},
    {"name": "Leaf", "properties": {"n": {"type": "integer", "default": 1}, "up": {"type": "Outer"}}},
]


def _one(key: str, **prop) -> dict:
    return {"name": "Price", "properties": {key: prop}}


REFUSED = {
    "default-breaks-a-limit": (
        [_one("n", type="integer", minimum=5, default=3)],
        "property 'n': default 3 breaks a limit: input should be greater than or equal to 5",
        {"Price"},
    ),
    "option-breaks-a-limit": (
        [_one("s", type="string", options=["a", "bbbb"], max_length=3)],
        "property 's': option 'bbbb' breaks a limit",
        {"Price"},
    ),
    "default-of-another-format": (
        [_one("id", type="string", format="uuid", default="x")],
        "default 'x' breaks a limit: not a UUID",
        {"Price"},
    ),
    "default-with-equal-items": (
        [_one("t", type="array", items="string", unique_items=True, default=["a", "a"])],
        "elements 0 and 1 are equal",
        {"Price"},
    ),
    "nested-default-breaks-a-limit": (
        [
            _one("m", type="Money", default={"amount": -1}),
            {"name": "Money", "properties": {"amount": {"type": "integer", "minimum": 0}}},
        ],
        "default {'amount': -1} is not a Money: 'amount' -1 breaks a limit",
        {"Price"},
    ),
    "limit-on-another-type": (
        [_one("s", type="string", minimum=1)],
        "minimum applies to a property of type 'integer' or 'number', not 'string'",
        {"Price"},
    ),
    "unsupported-pattern": (
        [_one("s", type="string", pattern="(?=a)a")],
        "look-around",
        {"Price"},
    ),
    "field-name-taken": (
        [{"name": "Price", "properties": {"$ref": {"type": "string", "field_name": "ref"}, "ref": {"type": "string"}}}],
        "property '$ref': field_name 'ref' is already the field of property 'ref'",
        {"Price"},
    ),
    "default-builds-itself": (
        [NODE, {"name": "Holder", "properties": {"node": {"type": "Node"}}}],
        "property 'child': default {} builds itself without end (Node.child -> Node.child)",
        {"Node", "Holder"},
    ),
    "defaults-build-each-other": (
        [PING, PONG],
        "(Ping.pong -> Pong.ping -> Ping.pong)",
        {"Ping", "Pong"},
    ),
    "default-builds-itself-in-an-array": (
        [TREE],
        "(Tree.kids -> Tree.kids)",
        {"Tree"},
    ),
    "inherited-default-builds-itself": (
        [
            {"name": "Base", "properties": {"next": {"type": "Derived", "default": {}}}},
            {"name": "Derived", "extends": "Base"},
        ],
        "(Base.next -> Base.next)",
        {"Base", "Derived"},
    ),
    "no-data-builds-it": (
        [{"name": "Chain", "properties": {"next": {"type": "Chain"}}, "required": ["next"]}],
        "no data can build it: its required properties need an instance of a model that needs "
        "one in turn, without end (Chain.next -> Chain)",
        {"Chain"},
    ),
}


@pytest.mark.parametrize("schemas, message, failed", REFUSED.values(), ids=REFUSED.keys())
def test_a_format_mistake_fails_its_model_naming_the_property(
    tmp_path, capsys, schemas, message, failed
):
    bystander = {"name": "Bystander", "properties": {"n": {"type": "integer", "minimum": 0}}}
    schemas = [*schemas, bystander]
    app = make_app(tmp_path / "app", *schemas)
    status, stdout, err = generate(app, tmp_path / "models", capsys=capsys)
    assert status == 1
    assert message in err
    assert f"error: {app / 'config'}" in err
    summary = f"{len(schemas) - len(failed)} generated, 0 unchanged, 0 skipped, {len(failed)} failed"
    assert stdout.splitlines()[-1] == summary


def test_defaults_that_end_build(tmp_path, capsys):
    out = tmp_path / "models"
    status, _, err = generate(make_app(tmp_path / "app", *FINITE), out, capsys=capsys)
    assert (status, err) == (0, "")
    in_fresh_interpreter(
        out,
        """
        from models import Outer
        assert Outer().inner.leaf.n == 2 and Outer().inner.leaf.up is None
        """,
    )


def test_the_email_format_names_the_package_it_needs(tmp_path, capsys, monkeypatch):
    real = importlib.util.find_spec
    monkeypatch.setattr(
        importlib.util,
        "find_spec",
        lambda name, *args: None if name == "email_validator" else real(name, *args),
    )
    app = make_app(tmp_path / "app", _one("mail", type="string", format="email"))
    status, _, err = generate(app, tmp_path / "models", capsys=capsys)
    assert status == 1
    assert (
        "property 'mail': the format 'email' needs the email-validator package, which is not "
        "installed: pip install 'velkor_models[email]'"
    ) in err


def _readme_keys(heading: str) -> list[str]:
    readme = (Path(__file__).resolve().parents[1] / "README.md").read_text(encoding="utf-8")
    table = readme.split(heading, 1)[1].split("\n\n", 2)[1]
    return [line.split("`")[1] for line in table.splitlines()[2:]]


def _file_keys(record: type[BaseModel]) -> list[str]:
    """The keys a file gives the record's fields: the alias where there is one (``$schema``)."""
    return [info.alias or name for name, info in record.model_fields.items()]


def test_the_readme_documents_every_key_of_the_format():
    assert _readme_keys("The keys of a model schema") == _file_keys(ObjectSchema)
    assert _readme_keys("The keys of a property:") == _file_keys(PropertyData)


# Custom code that makes every construction of its model fail, each in its own way.
_NEVER_BUILDS = {
    "refuses-every-input": (
        "from pydantic import model_validator\n\n@model_validator(mode='after')\n"
        "def _never(self):\n    raise ValueError('never valid')\n",
        {},
        "making an instance from its defaults fails: Value error, never valid",
    ),
    "never-ends": (
        "from pydantic import model_validator\n\n@model_validator(mode='after')\n"
        "def _spin(self):\n    while True:\n        pass\n",
        {"BUILD_SECONDS": 1.0},
        "making an instance from its defaults fails: it took over 1 s",
    ),
    "takes-all-memory": (
        "from pydantic import model_validator\n\n@model_validator(mode='after')\n"
        "def _hog(self):\n    hoard = []\n    while True:\n        hoard.append(bytearray(1 << 24))\n",
        {"BUILD_MEMORY": 256 << 20},
        "making an instance from its defaults fails: it ran out of memory",
    ),
    "takes-the-check-down": (
        "import os, signal\nfrom pydantic import model_validator\n\n@model_validator(mode='after')\n"
        "def _die(self):\n    os.kill(os.getpid(), signal.SIGKILL)\n",
        {},
        "making an instance from its defaults stopped the check: killed by signal 9",
    ),
}


@pytest.mark.parametrize("deferred", [False, True], ids=["built at import", "built on first use"])
@pytest.mark.parametrize("code, limits, message", _NEVER_BUILDS.values(), ids=_NEVER_BUILDS.keys())
def test_verify_makes_an_instance_of_every_model(
    tmp_path, capsys, monkeypatch, code, limits, message, deferred
):
    """Each model on its own, within its bounds: models built on first use too, which are made
    through the one schema that holds them all."""
    import velkor_models.generation.plan as plan
    import velkor_models.generation.verify as verify

    if "BUILD_MEMORY" in limits and "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("ASan maps memory of its own outside the address-space limit's accounting")

    for name, value in limits.items():
        monkeypatch.setattr(verify, name, value)
    if deferred:
        monkeypatch.setattr(plan, "DEFERRED_CYCLE", 0)  # every model
    broken = {"name": "Broken", "properties": {"n": {"type": "integer"}}, "custom_code": code}
    # Fine on its own, but needs a Broken to be made.
    user = {"name": "User", "properties": {"b": {"type": "Broken"}}, "required": ["b"]}
    app = make_app(tmp_path / "app", broken, user, {"name": "Fine", "properties": {}})
    status, stdout, err = generate(app, tmp_path / "models", capsys=capsys)
    assert status == 1
    assert f"Broken: the written module does not work: {message}" in err
    assert stdout.splitlines()[-1] == "1 generated, 0 unchanged, 0 skipped, 2 failed"


def test_verify_catches_a_default_that_builds_itself_where_planning_did_not(
    tmp_path, capsys, monkeypatch
):
    import velkor_models.generation.plan as plan

    monkeypatch.setattr(plan, "default_cycles", lambda views: {})
    status, _, err = generate(make_app(tmp_path / "app", NODE), tmp_path / "models", capsys=capsys)
    assert status == 1
    assert "Node: the written module does not work: making an instance from its defaults " in err


def test_a_long_chain_of_required_models_is_buildable_and_its_data_stays_small():
    from velkor_models.generation.defaults import ModelView, buildable, minimal_data

    count = 5000
    views = {
        f"M{i}": ModelView(
            {"next": (f"M{i}", PropertyData(type=f"M{i + 1}"))} if i + 1 < count else {},
            frozenset({"next"} if i + 1 < count else ()),
        )
        for i in range(count)
    }
    ranks = buildable(views)
    assert len(ranks) == count and ranks["M0"] > ranks["M1"]
    data = minimal_data("M0", views, ranks).data
    depth = 0
    while data:
        data, depth = data["next"], depth + 1
    assert 1 < depth < 100
