"""Any JSON key is a property: each gets a Python field name, derived the same way every time."""

import unicodedata

import pytest

from velkor_models.generation.fields import FieldNameError, field_names
from velkor_utils.models.records.schema import PropertyData


def _props(*keys: str, **field_name: str) -> dict[str, PropertyData]:
    return {key: PropertyData(type="string", field_name=field_name.get(key)) for key in keys}


@pytest.mark.parametrize(
    "keys, names",
    [
        # Safe names stay as they are, soft keywords included: the output of existing
        # applications does not change.
        (["id", "date", "type", "match", "Field"], ["id", "date", "type", "match", "Field"]),
        (["$schema", "$ref", "@type", "x-request-id"], ["schema_", "ref", "type_", "x_request_id"]),
        (["1st", "$", "-", "class", "def"], ["field_1st", "field", "field_", "class_", "def_"]),
        # Names of pydantic's models, their metaclass and the generated class data.
        (
            ["schema", "json", "copy", "register", "model_dump", "schema_type", "model_config"],
            ["schema_", "json_", "copy_", "register_", "model_dump_", "schema_type_", "model_config_"],
        ),
        # Python reads names in NFKC form: "ｆoo" would become the field "foo", which the safe
        # key "foo" keeps wherever it stands.
        (["ｆoo"], ["foo"]),
        (["ｆoo", "foo"], ["foo_", "foo"]),
        # Keys that differ only in case or punctuation stay apart; a safe key keeps its name
        # whatever comes before it.
        (["a-b", "a_b", "a.b", "A_b"], ["a_b_", "a_b", "a_b__", "A_b"]),
        (["_id", "__init__", "é-x"], ["id", "init__", "é_x"]),
    ],
)
def test_keys_get_python_names(keys, names):
    derived = field_names(_props(*keys), {}, set())
    assert list(derived.values()) == names
    for name in derived.values():
        assert name.isidentifier() and unicodedata.normalize("NFKC", name) == name


def test_names_avoid_inherited_fields_custom_code_and_validator_methods():
    inherited = {"$ref": "ref", "kind": "kind"}
    props = {
        "$ref": PropertyData(type="string"),  # redefined: keeps the inherited field
        "@ref": PropertyData(type="string"),
        "total": PropertyData(type="integer"),
        "status": PropertyData(type="string", options=["a"]),
        "validate_status_options": PropertyData(type="string"),
    }
    names = field_names(props, inherited, {"total", "validate_kind_options"})
    assert names == {
        "$ref": "ref",
        "@ref": "ref_",
        "total": "total_",
        "status": "status",
        "validate_status_options": "validate_status_options_",
    }


@pytest.mark.parametrize(
    "props, inherited, message",
    [
        (_props("$ref", **{"$ref": "ref"}) | _props("ref"), {}, "is already the field of property 'ref'"),
        (_props("a", a="schema"), {}, "is reserved"),
        (_props("a", a="b"), {"b": "b"}, "is already"),
        (_props("$ref", **{"$ref": "reference"}), {"$ref": "ref"}, "differs from the field 'ref'"),
        (
            _props("x", "y", y="validate_x_format") | {"x": PropertyData(type="string", format="uuid")},
            {},
            "is the name of a validator method",
        ),
    ],
)
def test_a_field_name_that_cannot_be_used_is_refused(props, inherited, message):
    with pytest.raises(FieldNameError, match=message):
        field_names(props, inherited, set())


def test_field_name_overrides_the_derived_name():
    props = _props("$schema", "x-id", **{"$schema": "schema_url"})
    assert field_names(props, {}, set()) == {"$schema": "schema_url", "x-id": "x_id"}


def test_a_name_is_never_another_field_s_key():
    """Models read fields by key and by name: a name that is another key would mean two fields."""
    with pytest.raises(FieldNameError, match="'id': the key is the Python name of the inherited"):
        field_names(_props("id"), {"_id": "id"}, set())
    # Within a class the derived names step around every key.
    assert field_names(_props("$ref", "ref_", "ref"), {}, set()) == {
        "$ref": "ref__",
        "ref_": "ref_",
        "ref": "ref",
    }
    with pytest.raises(FieldNameError, match="field_name 'other' is already the field of property"):
        field_names(_props("a", "other", a="other"), {}, set())
