"""What each property is in its generated class: the field's Python name, and what its ``Field``
says beyond the type (the data's key, descriptions, constraints, JSON Schema keywords).

Any non-empty string is a property's key, the key in the data. A key that is a safe Python name
is the field's name, with no alias, as it always was. Any other key gets a Python name derived
from it, deterministically, and the field carries the key as its alias: the models read and
write the data's own keys.
"""

from __future__ import annotations

import ast
import keyword
import unicodedata
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from typing import Any, Protocol

from pydantic import Field

from velkor_models.classes.builder.ast_generator.helpers.build_assign_node import literal_node
from velkor_models.classes.fields import schema_keywords
from velkor_models.classes.model import Model, TypeModel
from velkor_utils.models.records.schema import PropertyData

# Names a field cannot take: what pydantic's BaseModel, the generated models' own bases and
# their metaclass define (``schema``, ``json``, ``copy``, ``register``, ``class_fingerprint``,
# ...); a field of that name would hide it, or be refused by pydantic.
RESERVED_FIELD_NAMES = frozenset(
    name
    for owner in (Model, TypeModel, type(Model))
    for name in dir(owner)
    if not name.startswith("_")
)

# The validator rules a property may have, each one method named ``validate_<field>_<rule>``.
RULES = ("options", "format", "unique_items")

# The format's number and array limits, as the keywords of pydantic's ``Field``.
_FIELD_LIMITS = (
    ("minimum", "ge"),
    ("exclusive_minimum", "gt"),
    ("maximum", "le"),
    ("exclusive_maximum", "lt"),
    ("multiple_of", "multiple_of"),
    ("min_length", "min_length"),
    ("max_length", "max_length"),
    ("pattern", "pattern"),
    ("min_items", "min_length"),
    ("max_items", "max_length"),
)


class FieldNameError(ValueError):
    """A property's field name cannot be used; the message names the property."""


def rules(prop: PropertyData) -> tuple[str, ...]:
    """The validator rules ``prop`` has, in ``RULES`` order."""
    present = {
        "options": bool(prop.options),
        "format": prop.format is not None,
        "unique_items": bool(prop.unique_items),
    }
    return tuple(rule for rule in RULES if present[rule])


def is_safe_name(key: str) -> bool:
    """Whether a key can be its field's Python name as it stands."""
    return (
        key.isidentifier()
        and not keyword.iskeyword(key)
        and not key.startswith("_")
        and unicodedata.normalize("NFKC", key) == key
        and key not in RESERVED_FIELD_NAMES
    )


def derive_name(key: str) -> str:
    """A Python name for a key that cannot be one: ``x-request-id`` -> ``x_request_id``,
    ``$ref`` -> ``ref``, ``@type`` -> ``type_``, ``1st`` -> ``field_1st``, ``schema`` ->
    ``schema_``.

    The key is read in NFKC form (the form Python gives names); what cannot be in a name becomes
    ``_``; leading underscores go, since pydantic keeps such names private; a name that would
    start with a digit, or is empty, gets ``field``; a keyword, a soft keyword or a reserved name
    gets a trailing ``_``.
    """
    text = unicodedata.normalize("NFKC", key)
    name = "".join(char if f"_{char}".isidentifier() else "_" for char in text).lstrip("_")
    name = unicodedata.normalize("NFKC", name)
    if not name:
        name = "field"
    elif not name.isidentifier():
        name = f"field_{name}"
    if not name.isidentifier() or unicodedata.normalize("NFKC", name) != name:
        name = "field"  # not reached with Python's own rules; a safe name all the same
    if keyword.iskeyword(name) or keyword.issoftkeyword(name) or name in RESERVED_FIELD_NAMES:
        name += "_"
    return name


def field_names(
    properties: Mapping[str, PropertyData],
    inherited: Mapping[str, str],
    taken: Iterable[str],
) -> dict[str, str]:
    """Gives each property of one class its field's Python name, by key.

    A property that redefines an inherited one keeps its field name. Then safe keys keep their
    own name, ``field_name`` is taken as given, and every other key gets a derived name, made
    unique with trailing underscores. Every name differs from the inherited fields, from ``taken``
    (the names the custom code binds) and from the class's validator methods.

    Args:
        properties: The class's own properties, by key, in order.
        inherited: The field names of the properties it inherits, by key.
        taken: Other names the class body binds.

    Raises:
        FieldNameError: A ``field_name`` is reserved or already taken, or differs from the
            inherited field it redefines.
    """
    names: dict[str, str] = {}
    used = set(inherited.values()) | set(taken)
    # Models read a field by its key and by its name: a name that is another field's key would
    # make that key mean two fields.
    aliased = {name: key for key, name in inherited.items() if name != key}
    for key, prop in properties.items():
        if key in aliased and key not in inherited:
            raise FieldNameError(
                f"property {key!r}: the key is the Python name of the inherited field of property "
                f"{aliased[key]!r}, so data with this key would be read as that field; give "
                f"{aliased[key]!r} another field_name where it is defined"
            )
        if key in inherited:
            if prop.field_name is not None and prop.field_name != inherited[key]:
                raise FieldNameError(
                    f"property {key!r}: field_name {prop.field_name!r} differs from the field "
                    f"{inherited[key]!r} of the inherited property it redefines"
                )
            names[key] = inherited[key]
    for key, prop in properties.items():
        if key not in names and prop.field_name is None and is_safe_name(key) and key not in used:
            names[key] = key
            used.add(key)
    owners = {name: key for key, name in names.items()}
    for key, prop in properties.items():
        name = prop.field_name
        if key in names or name is None:
            continue
        if name in RESERVED_FIELD_NAMES:
            raise FieldNameError(
                f"property {key!r}: field_name {name!r} is reserved: pydantic's models (or the "
                "generated classes) use that name"
            )
        if name in used or (name in properties and name != key):
            owner = owners.get(name, name if name in properties else None)
            what = f"the field of property {owner!r}" if owner else "a name the class already uses"
            raise FieldNameError(f"property {key!r}: field_name {name!r} is already {what}")
        names[key] = owners[name] = name
        used.add(name)
    keys = set(properties) | set(inherited)
    for key in properties:
        if key not in names:
            name = derive_name(key)
            while name in used or name in keys:
                name += "_"
            names[key] = name
            used.add(name)
    _avoid_methods(properties, names, set(inherited.values()) | set(taken))
    return {key: names[key] for key in properties}


def _avoid_methods(
    properties: Mapping[str, PropertyData], names: dict[str, str], outside: set[str]
) -> None:
    """Renames a derived or safe field whose name is one of the class's validator methods."""
    while True:
        methods = {
            f"validate_{names[key]}_{rule}" for key, prop in properties.items() for rule in RULES
        }
        clash = next(
            (key for key, name in names.items() if name in methods and key in properties), None
        )
        if clash is None:
            return
        if properties[clash].field_name is not None:
            raise FieldNameError(
                f"property {clash!r}: field_name {names[clash]!r} is the name of a validator "
                "method of the class"
            )
        name = names[clash]
        while name in methods or name in outside or name in names.values():
            name += "_"
        names[clash] = name


def custom_code_names(custom_code: str) -> set[str]:
    """The names that a class's custom code binds in the class body (imports aside)."""
    try:
        tree = ast.parse(custom_code)
    except Exception:  # noqa: BLE001 - reported when the class is rendered
        return set()
    return bound_names(tree.body)


def bound_names(statements: Iterable[ast.stmt]) -> set[str]:
    """The names that a class body's statements bind: definitions and assignment targets."""
    names: set[str] = set()
    for statement in statements:
        if isinstance(statement, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            names.add(statement.name)
        elif isinstance(statement, (ast.Assign, ast.AnnAssign, ast.AugAssign)):
            targets = statement.targets if isinstance(statement, ast.Assign) else [statement.target]
            for target in targets:
                names.update(n.id for n in ast.walk(target) if isinstance(n, ast.Name))
    return names


# ---- the generated class ----


@dataclass(frozen=True)
class FieldSpec:
    """One property as its class's text needs it."""

    key: str
    name: str
    prop: PropertyData


class Collector(Protocol):
    """What ``add_field_arguments`` needs of the import collector."""

    def add_python_type_dependency(self, obj: Any) -> None: ...


def add_field_arguments(
    body: list[ast.stmt], entries: Iterable[FieldSpec], collector: Collector
) -> None:
    """Puts what each field says beyond its type into its ``Field(...)``.

    ``body`` holds the property statements the forge built, each ``name: T`` or ``name: T =
    value`` (``value`` possibly a ``Field(default=..., ...)`` call already); a field that needs
    more becomes ``name: T = Field(default=value, alias=..., ...)``.
    """
    statements = {
        statement.target.id: statement
        for statement in body
        if isinstance(statement, ast.AnnAssign) and isinstance(statement.target, ast.Name)
    }
    for entry in entries:
        keywords = field_keywords(entry)
        statement = statements.get(entry.name)
        if not keywords or statement is None:
            continue
        for keyword_node in keywords:
            if isinstance(keyword_node.value, ast.Call):  # schema_keywords(...)
                collector.add_python_type_dependency(schema_keywords)
        collector.add_python_type_dependency(Field)
        call = statement.value
        if not _is_field_call(call):
            defaults = [] if call is None else [ast.keyword(arg="default", value=call)]
            call = ast.Call(func=ast.Name(id="Field", ctx=ast.Load()), args=[], keywords=defaults)
            statement.value = call
        assert isinstance(call, ast.Call)
        at = 1 if call.keywords and call.keywords[0].arg == "default" else 0
        call.keywords[at:at] = keywords


def _is_field_call(node: ast.expr | None) -> bool:
    return (
        isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id == "Field"
    )


def field_keywords(entry: FieldSpec) -> list[ast.keyword]:
    """The ``Field`` keywords of one property, in a fixed order."""
    prop = entry.prop
    values: list[tuple[str, Any]] = []
    if entry.name != entry.key:
        values.append(("alias", entry.key))
    for key in ("title", "description", "examples", "deprecated"):
        if getattr(prop, key) is not None:
            values.append((key, getattr(prop, key)))
    for key, keyword_name in _FIELD_LIMITS:
        if getattr(prop, key) is not None:
            values.append((keyword_name, getattr(prop, key)))
    keywords = [ast.keyword(arg=name, value=literal_node(value)) for name, value in values]
    extra = [
        ast.keyword(arg=name, value=literal_node(value))
        for name, value in (
            ("enum", prop.options or None),
            ("format", prop.format),
            ("unique_items", prop.unique_items or None),
        )
        if value is not None
    ]
    if extra:
        function = ast.Name(id=schema_keywords.__name__, ctx=ast.Load())
        call = ast.Call(func=function, args=[], keywords=extra)
        keywords.append(ast.keyword(arg="json_schema_extra", value=call))
    return keywords


def add_class_description(
    tree: ast.ClassDef, title: str | None, description: str | None
) -> int:
    """Gives the class its docstring (the description, else the title) and, with a title, its
    ``class_title``; returns how many statements it added to the front of the body."""
    added = 0
    if title is not None:
        at = next(
            (
                index + 1
                for index, statement in enumerate(tree.body)
                if isinstance(statement, ast.AnnAssign)
                and isinstance(statement.target, ast.Name)
                and statement.target.id == "class_fingerprint"
            ),
            0,
        )
        annotation = ast.Subscript(
            value=ast.Name(id="ClassVar", ctx=ast.Load()),  # imported for the class data
            slice=ast.Name(id=str.__name__, ctx=ast.Load()),
            ctx=ast.Load(),
        )
        tree.body.insert(
            at,
            ast.AnnAssign(
                target=ast.Name(id="class_title", ctx=ast.Store()),
                annotation=annotation,
                value=ast.Constant(value=title),
                simple=1,
            ),
        )
        added += 1
    text = description if description is not None else title
    if text is not None:
        tree.body.insert(0, ast.Expr(value=ast.Constant(value=text)))
        added += 1
    return added
