"""The application format as a JSON Schema (draft 2020-12), for editors: ``velkor-models schema``.

There is one schema per kind of file: ``model`` for a model's ``config/<model>/model.json`` and
``options`` for an option-set file ``options/*.json``, each of which holds one record or a list
of them. An editor maps its files by path, so each kind gets a schema of its own; one schema for
both would offer the keys of the other kind and answer a mistake with "matches none of".

Both are made from the records that the reader validates files with (``ObjectSchema``,
``PropertyData``, ``OptionSchema``) by pydantic's JSON Schema generation, so a key added to a
record, its type, its allowed values and its description reach the schema without a change here.
What the records check in validators rather than in their types is added where JSON Schema says
it plainly: names that must be Python names, non-empty type names and property keys, a positive
``multiple_of``, the type each limit applies to, and ``items`` for an array. What it cannot say
(a required key that is no property, limits that no value meets, a pattern that the models'
engine refuses, a default that breaks a limit) is left to the generator, which names the file
and the property. The schema may be looser than the reader, never stricter: a file the generator
takes is never marked wrong in an editor.
"""

from __future__ import annotations

import contextlib
import importlib.metadata
import json
import keyword
import re
from collections.abc import Callable
from pathlib import Path
from typing import Any

from pydantic import BaseModel
from pydantic.json_schema import GenerateJsonSchema

from velkor_models.generation.write import PROG, write_atomic
from velkor_models.schemas.records.options import OptionSchema
from velkor_utils.models.enums import SchemaTypes
from velkor_utils.models.records.schema import CONSTRAINT_TYPES, REFERENCE_TYPE
from velkor_utils.models.records.schema import SIMPLE_TYPE_NAMES, ObjectSchema, PropertyData

DRAFT = "https://json-schema.org/draft/2020-12/schema"
# The project's own address, a placeholder until it is published (as in pyproject.toml's urls).
# The schema of each release has an identifier of its own: the format belongs to the release.
ID_BASE = "https://velkor-models.example.org/schema"

# A name the records take for a class, a module or a field: Python's identifiers. JSON Schema
# patterns differ between engines beyond ASCII (what "\w" and "\p{L}" mean), so the pattern is
# exact for ASCII and lets every other character through; the generator checks those.
_IDENTIFIER_START = r"(?:[A-Za-z_]|[^\x00-\x7F])"
_IDENTIFIER_PART = r"(?:[0-9A-Za-z_]|[^\x00-\x7F])"
IDENTIFIER_PATTERN = f"^{_IDENTIFIER_START}{_IDENTIFIER_PART}*$"
# A field's name besides: it must not start with an underscore (pydantic keeps those private).
FIELD_NAME_PATTERN = f"^(?:[A-Za-z]|[^\\x00-\\x7F]){_IDENTIFIER_PART}*$"
# The type that needs "items".
_ARRAY_TYPE = "array"
# Definitions of their own besides the records', each used in several places.
_IDENTIFIER_DEF = "Identifier"
_FIELD_NAME_DEF = "FieldName"
_TYPE_NAME_DEF = "TypeName"


class _Generator(GenerateJsonSchema):
    """pydantic's generation, without the titles it makes of field names ("Min Length"): in a
    file the key is its own title, and the description says what it means."""

    def field_title_should_be_set(self, schema: Any) -> bool:
        return False


def _refer(field: dict[str, Any], definition: str) -> None:
    """Makes a field's values besides null those of one of this module's definitions."""
    for value in _values(field):
        value.pop("type")  # the definition's, and said once: a value of another type is one error
        value["$ref"] = f"#/$defs/{definition}"


def _object_rules(definition: dict[str, Any]) -> None:
    for key in ("name", "extends", "module"):
        _refer(_field(definition, key), _IDENTIFIER_DEF)
    # The reader takes a member's name in any letter case.
    cased = "|".join(
        "".join(f"[{c.upper()}{c.lower()}]" if c.isalpha() else re.escape(c) for c in name)
        for name in SchemaTypes.__members__
    )
    for value in _values(_field(definition, "schema_type")):
        value.update(pattern=f"^(?:{cased})$", examples=list(SchemaTypes.__members__))
    _field(definition, "properties")["propertyNames"] = {"minLength": 1}


def _property_rules(definition: dict[str, Any]) -> None:
    for key in ("type", "items"):
        for value in _values(_field(definition, key)):
            if value.get("type") == "string":
                _refer(value, _TYPE_NAME_DEF)
            else:  # a list of type names: a union
                value.update(items={"$ref": f"#/$defs/{_TYPE_NAME_DEF}"}, minItems=1)
    _refer(_field(definition, "field_name"), _FIELD_NAME_DEF)
    for value in _values(_field(definition, "multiple_of")):
        value["exclusiveMinimum"] = 0
    # Each limit applies to one type (or a union of one); on any other it must be absent, or
    # null, which the reader takes for absent.
    groups: dict[tuple[str, ...], list[str]] = {}
    for key, kinds in CONSTRAINT_TYPES.items():
        _field(definition, key)
        groups.setdefault(kinds, []).append(key)
    rules: list[dict[str, Any]] = []
    for kinds, keys in groups.items():
        single = {"enum": list(kinds)}
        fits = {"anyOf": [single, {"type": "array", "items": single, "minItems": 1, "maxItems": 1}]}
        rules.append(
            {
                "if": {"required": ["type"], "properties": {"type": {"not": fits}}},
                "then": {"properties": {key: {"type": "null"} for key in keys}},
            }
        )
    array = {
        "anyOf": [{"const": _ARRAY_TYPE}, {"type": "array", "contains": {"const": _ARRAY_TYPE}}]
    }
    rules.append(
        {
            "if": {"required": ["type"], "properties": {"type": array}},
            "then": {"required": ["items"], "properties": {"items": {"not": {"type": "null"}}}},
        }
    )
    definition["allOf"] = rules


# What each record's validators add to its generated schema.
_RULES: dict[type[BaseModel], Callable[[dict[str, Any]], None]] = {
    ObjectSchema: _object_rules,
    PropertyData: _property_rules,
}
# The kinds of file: the record of each, the files, and what one holds.
KINDS: dict[str, tuple[type[BaseModel], str, str]] = {
    "model": (ObjectSchema, "config/<model>/model.json", "one model's schema, or a list of them"),
    "options": (OptionSchema, "options/*.json", "one option set, or a list of them"),
}


def format_schema(kind: str) -> dict[str, Any]:
    """The JSON Schema of a kind of file of the format (a key of ``KINDS``).

    Raises:
        KeyError: ``kind`` is not a kind of file.
        LookupError: A rule names a key that its record does not have (the records changed).
    """
    record, files, holds = KINDS[kind]
    generated = record.model_json_schema(by_alias=True, schema_generator=_Generator)
    definitions: dict[str, dict[str, Any]] = generated.pop("$defs", {})
    definitions[record.__name__] = generated
    records = {cls.__name__: cls for cls in [record, *_RULES]}
    for name, definition in definitions.items():
        definition.pop("title", None)
        if "description" in definition:
            definition["description"] = _summary(definition["description"])
        rules = _RULES.get(records[name])
        if rules is not None:
            rules(definition)
    if ObjectSchema.__name__ in definitions:
        keywords = {"not": {"enum": sorted(keyword.kwlist)}}
        definitions[_IDENTIFIER_DEF] = {"type": "string", "pattern": IDENTIFIER_PATTERN, **keywords}
        definitions[_FIELD_NAME_DEF] = {"type": "string", "pattern": FIELD_NAME_PATTERN, **keywords}
        definitions[_TYPE_NAME_DEF] = {
            "type": "string",
            "minLength": 1,
            "examples": [*sorted(SIMPLE_TYPE_NAMES), REFERENCE_TYPE],
        }
    one = {"$ref": f"#/$defs/{record.__name__}"}
    version = importlib.metadata.version("velkor_models")
    return {
        "$schema": DRAFT,
        "$id": f"{ID_BASE}/{version}/{kind}.json",
        "title": f"{PROG} {kind} file ({files})",
        "description": f"{holds.capitalize()}, as {PROG} {version} reads it; written by "
        f"'{PROG} schema --kind {kind}'.",
        "if": {"type": "array"},
        "then": {"items": one},
        "else": one,
        "$defs": definitions,
    }


def format_schema_text(kind: str) -> str:
    """``format_schema(kind)`` as the command writes it: keys sorted, the same text every time."""
    return json.dumps(format_schema(kind), indent=2, sort_keys=True) + "\n"


def write_format_schema(path: Path, kind: str) -> bool:
    """Writes the schema of ``kind`` to ``path``, replacing the file atomically; a file that
    holds it already is left alone (its time too, for the tools that look at it).

    Returns:
        bool: Whether the file was written.

    Raises:
        OSError: The file cannot be read or written.
        ValueError: ``path`` is a link (the command never replaces one).
    """
    text = format_schema_text(kind)
    with contextlib.suppress(FileNotFoundError, UnicodeDecodeError):
        if path.read_text(encoding="utf-8") == text:
            return False
    write_atomic(path, text)
    return True


def _field(definition: dict[str, Any], key: str) -> dict[str, Any]:
    """The schema of a record's field by its key in a file."""
    try:
        field: dict[str, Any] = definition["properties"][key]
    except KeyError:
        raise LookupError(f"the format's records have no key {key!r} any more") from None
    return field


def _values(field: dict[str, Any]) -> list[dict[str, Any]]:
    """The schemas of the values a field takes besides null (pydantic writes a field that may be
    null as ``anyOf: [..., {"type": "null"}]``)."""
    members: list[dict[str, Any]] = field.get("anyOf", [field])
    return [member for member in members if member.get("type") != "null"]


def _summary(docstring: str) -> str:
    """A record's docstring for the format's users: its text before the list of attributes, its
    paragraphs unwrapped, code quoted as in a file."""
    text = docstring.split("\nAttributes:", 1)[0].strip()
    paragraphs = [" ".join(part.split()) for part in text.split("\n\n")]
    return re.sub(r"``([^`]+)``", r'"\1"', "\n\n".join(paragraphs))
