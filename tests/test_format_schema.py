"""The JSON Schema of the application format (``velkor-models schema``) says what the reader
says: it takes every application the reader takes, and refuses what the reader refuses wherever
JSON Schema can tell; it documents every key of the records; files may point at it by "$schema"."""

import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import jsonschema
import pytest
from hypothesis import given, settings

import test_format
import test_generation
import test_typecheck
import velkor_models.cli as cli
from generated_apps import generate
from velkor_models.generation.format_schema import format_schema, format_schema_text
from velkor_models.schemas.loaders.utils import RecordsFileError, load_object_schema_from_json_file
from velkor_models.schemas.records.options import OptionSchema
from velkor_utils.models.records.schema import CONSTRAINT_TYPES, ObjectSchema, PropertyData

ROOT = Path(__file__).resolve().parents[1]
EXAMPLE_APP = ROOT / "examples" / "shop" / "app"
RECORDS = {"model": ObjectSchema, "options": OptionSchema}
VALIDATORS = {
    kind: jsonschema.Draft202012Validator(format_schema(kind)) for kind in ("model", "options")
}


def reader_problems(tmp_path: Path, kind: str, data: object) -> list[str]:
    """What the reader says of a file holding ``data`` (nothing when it takes it)."""
    path = tmp_path / "file.json"
    path.write_text(json.dumps(data), encoding="utf-8")
    try:
        load_object_schema_from_json_file(path, RECORDS[kind])
    except RecordsFileError as exc:
        return exc.problems
    return []


def schema_errors(kind: str, data: object) -> list[jsonschema.ValidationError]:
    return list(VALIDATORS[kind].iter_errors(data))


# ---- it takes what the reader takes ----

SHOP_FILES = sorted(EXAMPLE_APP.glob("config/*/model.json")) + sorted(
    EXAMPLE_APP.glob("options/*.json")
)
# Applications the tests generate and expect to work, by where they come from.
TEST_SCHEMAS = {
    "format-event": [test_format.EVENT, test_format.SPECIAL],
    "format-limits": [test_format.LIMITS],
    "format-finite-defaults": test_format.FINITE,
    **{f"generation-{name}": schemas for name, (schemas, _) in test_generation.WORKING.items()},
    "typecheck-extra": test_typecheck.EXTRA_SCHEMAS,
}


def test_the_schemas_are_valid_draft_2020_12():
    for kind in VALIDATORS:
        schema = format_schema(kind)
        jsonschema.Draft202012Validator.check_schema(schema)
        assert schema["$schema"] == "https://json-schema.org/draft/2020-12/schema"
        assert schema["$id"].endswith(f"/{kind}.json") and kind in schema["title"]


@pytest.mark.parametrize("path", SHOP_FILES, ids=lambda path: str(path.relative_to(EXAMPLE_APP)))
def test_the_shop_example_is_valid(tmp_path, path):
    kind = "options" if path.parent.name == "options" else "model"
    data = json.loads(path.read_text(encoding="utf-8"))
    assert reader_problems(tmp_path, kind, data) == []
    assert schema_errors(kind, data) == []


@pytest.mark.parametrize("schemas", TEST_SCHEMAS.values(), ids=TEST_SCHEMAS.keys())
def test_the_tests_applications_are_valid(tmp_path, schemas):
    for schema in schemas:
        assert reader_problems(tmp_path, "model", schema) == [], schema["name"]
        assert schema_errors("model", schema) == [], schema["name"]
    # A file may also hold a list of them, and point at the schema.
    pointing = [{"$schema": "../../model.schema.json", **schema} for schema in schemas]
    assert reader_problems(tmp_path, "model", pointing) == []
    assert schema_errors("model", pointing) == []


@settings(max_examples=60, deadline=None)
@given(test_generation.applications())
def test_any_application_the_generator_takes_is_valid(drawn):
    schemas, _ = drawn
    for schema in schemas:
        ObjectSchema.model_validate(schema)
        assert schema_errors("model", schema) == [], schema


# ---- it refuses what the reader refuses, at the same key; and no more ----


def _prop(**prop) -> dict:
    return {"name": "Price", "properties": {"p": prop}}


# (kind, data, where the schema finds the fault: the dotted path of its errors; None: no fault)
CASES = {
    # Misspelt keys.
    "misspelt-model-key": ("model", {"name": "A", "propertes": {}}, ""),
    "misspelt-property-key": ("model", _prop(type="string", opitons=["a"]), "properties.p"),
    "misspelt-option-set-key": ("options", {"name": "s", "option": [1]}, ""),
    "misspelt-in-a-list": ("model", [{"name": "A"}, {"name": "B", "extend": "A"}], "1"),
    "missing-name": ("model", {"properties": {}}, ""),
    "missing-type": ("model", _prop(title="t"), "properties.p"),
    "missing-options": ("options", {"name": "s"}, ""),
    # Wrong types.
    "file-not-an-object": ("model", "Price", ""),
    "element-not-an-object": ("options", [{"name": "s", "options": []}, 3], "1"),
    "name-a-number": ("model", {"name": 5}, "name"),
    "properties-a-list": ("model", {"name": "A", "properties": []}, "properties"),
    "required-a-string": ("model", {"name": "A", "required": "a"}, "required"),
    "type-a-number": ("model", _prop(type=5), "properties.p.type"),
    "minimum-a-string": ("model", _prop(type="integer", minimum="1"), "properties.p.minimum"),
    "minimum-a-boolean": ("model", _prop(type="integer", minimum=True), "properties.p.minimum"),
    "min-length-a-fraction": (
        "model",
        _prop(type="string", min_length=1.5),
        "properties.p.min_length",
    ),
    "unique-items-text": (
        "model",
        _prop(type="array", items="string", unique_items="yes"),
        "properties.p.unique_items",
    ),
    "deprecated-a-number": ("model", _prop(type="string", deprecated=1), "properties.p.deprecated"),
    "options-not-a-list": ("model", _prop(type="string", options="a"), "properties.p.options"),
    "option-set-options-not-a-list": ("options", {"name": "s", "options": {}}, "options"),
    "schema-pointer-a-number": ("model", {"$schema": 1, "name": "A"}, "$schema"),
    # Bad values.
    "unknown-format": ("model", _prop(type="string", format="url"), "properties.p.format"),
    "unknown-schema-type": ("model", {"name": "A", "schema_type": "VALUE"}, "schema_type"),
    "name-a-keyword": ("model", {"name": "class"}, "name"),
    "name-not-a-name": ("model", {"name": "1st"}, "name"),
    "extends-not-a-name": ("model", {"name": "A", "extends": "Base Object"}, "extends"),
    "module-not-a-name": ("model", {"name": "A", "module": "my-module"}, "module"),
    "field-name-private": (
        "model",
        _prop(type="string", field_name="_p"),
        "properties.p.field_name",
    ),
    "field-name-a-keyword": (
        "model",
        _prop(type="string", field_name="def"),
        "properties.p.field_name",
    ),
    "multiple-of-zero": ("model", _prop(type="number", multiple_of=0), "properties.p.multiple_of"),
    "negative-count": ("model", _prop(type="string", max_length=-1), "properties.p.max_length"),
    "empty-type-name": ("model", _prop(type=""), "properties.p.type"),
    "empty-union": ("model", _prop(type=[]), "properties.p.type"),
    "empty-item-type": ("model", _prop(type="array", items=["string", ""]), "properties.p.items"),
    "empty-property-key": (
        "model",
        {"name": "A", "properties": {"": {"type": "string"}}},
        "properties",
    ),
    "array-without-items": ("model", _prop(type="array"), "properties.p"),
    "union-with-array-without-items": (
        "model",
        _prop(type=["array", "string"], items=None),
        "properties.p.items",
    ),
    "limit-on-a-string": ("model", _prop(type="string", minimum=1), "properties.p.minimum"),
    "limit-on-a-union": (
        "model",
        _prop(type=["integer", "number"], maximum=1),
        "properties.p.maximum",
    ),
    "pattern-on-an-integer": ("model", _prop(type="integer", pattern="^1"), "properties.p.pattern"),
    "item-count-on-a-string": (
        "model",
        _prop(type="string", min_items=1),
        "properties.p.min_items",
    ),
    # What the reader takes, that an editor must not mark.
    "schema-type-any-case": ("model", {"name": "A", "schema_type": "type"}, None),
    "a-limit-of-null": ("model", _prop(type="string", minimum=None, pattern=None), None),
    "a-union-of-one-with-a-limit": ("model", _prop(type=["integer"], minimum=0), None),
    "array-in-a-union": ("model", _prop(type=["array", "Reference"], items="string"), None),
    "names-beyond-ascii": ("model", {"name": "Größe", "module": "größe", "extends": "名前"}, None),
    "name-a-soft-keyword": (
        "model",
        {"name": "match", "properties": {"x": {"type": "string", "field_name": "type"}}},
        None,
    ),
    "any-property-key": (
        "model",
        {"name": "A", "properties": {" ": {"type": "any"}, "$ref": {"type": "A"}}},
        None,
    ),
    "nulls-for-optional-keys": (
        "model",
        {"name": "A", "module": None, "title": None, "$schema": None},
        None,
    ),
    "schema-pointer": ("model", {"$schema": "https://example.org/model.json", "name": "A"}, None),
    "option-set-pointer": (
        "options",
        {"$schema": "../options.schema.json", "name": "s", "options": [1, "a", None]},
        None,
    ),
    "option-sets-in-a-list": (
        "options",
        [{"name": "s", "options": []}, {"name": "t", "options": [{}]}],
        None,
    ),
    "an-empty-list": ("model", [], None),
}


@pytest.mark.parametrize("kind, data, where", CASES.values(), ids=CASES.keys())
def test_the_schema_and_the_reader_agree(tmp_path, kind, data, where):
    problems = reader_problems(tmp_path, kind, data)
    errors = schema_errors(kind, data)
    if where is None:
        assert (problems, errors) == ([], [])
    else:
        assert problems, "the reader takes it"
        assert errors, "the schema takes it"
        assert {".".join(map(str, error.absolute_path)) for error in errors} == {where}, errors


def _limit_cases():
    """Each limit on each kind of type: the reader decides where it applies."""
    values = {
        "minimum": 0,
        "maximum": 9,
        "exclusive_minimum": 0,
        "exclusive_maximum": 9.5,
        "multiple_of": 2,
        "min_length": 0,
        "max_length": 3,
        "pattern": "^a",
        "format": "uuid",
        "min_items": 0,
        "max_items": 2,
        "unique_items": True,
    }
    types = [
        "string",
        "integer",
        "number",
        "array",
        "boolean",
        "Money",
        ["integer"],
        ["string", "integer"],
    ]
    assert set(values) == set(CONSTRAINT_TYPES)
    for key, value in values.items():
        for kind in types:
            prop = {"type": kind, key: value}
            if "array" in kind:
                prop["items"] = "string"
            yield pytest.param(prop, id=f"{key}-{kind}")


@pytest.mark.parametrize("prop", list(_limit_cases()))
def test_each_limit_applies_where_the_reader_applies_it(tmp_path, prop):
    data = {"name": "Price", "properties": {"p": prop}}
    assert bool(reader_problems(tmp_path, "model", data)) == bool(schema_errors("model", data))


# ---- it documents the records ----


@pytest.mark.parametrize(
    "kind, record", [("model", ObjectSchema), ("model", PropertyData), ("options", OptionSchema)]
)
def test_every_key_of_the_records_is_in_the_schema_with_its_description(kind, record):
    definition = format_schema(kind)["$defs"][record.__name__]
    keys = {info.alias or name: info for name, info in record.model_fields.items()}
    assert set(definition["properties"]) == set(keys)
    for key, info in keys.items():
        assert info.description, f"{record.__name__}.{key} has no description"
        assert definition["properties"][key]["description"] == info.description
    assert definition["required"] == [key for key, info in keys.items() if info.is_required()]
    assert definition["additionalProperties"] is False
    assert definition["description"] and "Attributes:" not in definition["description"]


# ---- the command ----


def test_the_command_prints_the_same_text_in_every_interpreter(tmp_path):
    """Sorted keys, and lists in an order of their own: nothing hangs on set or hash order."""
    texts = set()
    for seed in ("0", "1"):
        done = subprocess.run(
            [sys.executable, "-m", "velkor_models", "schema", "--kind", "model"],
            capture_output=True,
            text=True,
            env={**os.environ, "PYTHONHASHSEED": seed},
            cwd=tmp_path,
            check=True,
        )
        texts.add(done.stdout)
    assert texts == {format_schema_text("model")}
    assert json.loads(texts.pop()) == format_schema("model")


def test_output_writes_the_file_and_leaves_a_current_one_alone(tmp_path, capsys):
    target = tmp_path / "options.schema.json"
    assert cli.main(["schema", "--kind", "options", "--output", str(target)]) == 0
    assert target.read_text(encoding="utf-8") == format_schema_text("options")
    os.utime(target, ns=(1, 1))
    assert cli.main(["schema", "--kind", "options", "-o", str(target)]) == 0
    assert target.stat().st_mtime_ns == 1
    target.write_text("{}")
    assert cli.main(["schema", "--kind", "options", "-o", str(target)]) == 0
    assert target.read_text(encoding="utf-8") == format_schema_text("options")
    assert capsys.readouterr().out.splitlines() == [
        f"wrote {target}",
        f"{target} is current",
        f"wrote {target}",
    ]
    assert [path.name for path in tmp_path.iterdir()] == [target.name]  # no temporary left

    missing = tmp_path / "no" / "schema.json"
    assert cli.main(["schema", "-o", str(missing)]) == 1
    assert capsys.readouterr().err == (
        f"velkor-models: error: cannot write {missing}: No such file or directory\n"
    )


# ---- files that point at it ----


def test_a_schema_pointer_changes_nothing_that_is_generated(tmp_path, capsys):
    """The value of "$schema" is not an input: a package generated without it is current with
    it, in every model file and option-set file (a list's elements included)."""
    app = Path(shutil.copytree(EXAMPLE_APP, tmp_path / "app"))
    out = tmp_path / "models"
    assert generate(app, out, "--no-verify", capsys=capsys)[0] == 0
    for path in [*app.glob("config/*/model.json"), *app.glob("options/*.json")]:
        data = json.loads(path.read_text(encoding="utf-8"))
        kind = "options" if path.parent.name == "options" else "model"
        pointer = f"../{kind}.schema.json"
        if isinstance(data, list):
            data = [{"$schema": pointer, **element} for element in data]
        else:
            data = {"$schema": pointer, **data}
        path.write_text(json.dumps(data), encoding="utf-8")
        assert schema_errors(kind, data) == []
    status, stdout, err = generate(app, out, "--check", capsys=capsys)
    assert (status, err) == (0, "")
    # Every count but that of the current files is 0.
    assert re.fullmatch(r"\d+ current(, 0 \w+)+", stdout.splitlines()[-1]), stdout


def test_the_command_line_offers_every_kind():
    """The command line names the kinds without loading the schemas (and pydantic)."""
    from velkor_models.cli import SCHEMA_KINDS
    from velkor_models.generation.format_schema import KINDS

    assert SCHEMA_KINDS == tuple(KINDS)
