import ast
from collections.abc import Callable
from datetime import date, datetime
from typing import Any, Dict, List, Optional, Union, cast

from velkor_models.classes.builder.ast_generator.dependency_generator import AstDependencyGenerator
from velkor_models.classes.model import Reference
from velkor_utils.models.records.core import TypeData

# Schema type names whose JSON values are already values of the annotated Python type, with the
# test of such a value.
_JSON_NATIVE_TYPES: dict[str, Callable[[Any], bool]] = {
    "string": lambda value: isinstance(value, str),
    "integer": lambda value: isinstance(value, int) and not isinstance(value, bool),
    "number": lambda value: isinstance(value, (int, float)) and not isinstance(value, bool),
    "boolean": lambda value: isinstance(value, bool),
    "any": lambda value: True,
    "object": lambda value: isinstance(value, dict),
}
# Schema type names written as a built-in class; nothing to import.
_BUILTIN_TYPES = {"string": str, "integer": int, "number": float, "boolean": bool}
# Set on the name node of a reference to another generated model, so that a later step can tell
# it from an import of the same name (a model may be called ``Optional``).
MODEL_REFERENCE_MARK = "velkor_model_reference"
# Schema type names written as an imported object.
_IMPORTED_TYPES = {"date": date, "datetime": datetime, "any": Any, "Reference": Reference}


def _name(identifier: str) -> ast.Name:
    return ast.Name(id=identifier, ctx=ast.Load())


def _subscript(generic: Any, slice_: ast.expr, deps: AstDependencyGenerator) -> ast.Subscript:
    deps.add_python_type_dependency(generic)
    return ast.Subscript(value=_name(generic.__name__), slice=slice_, ctx=ast.Load())


def _type_node(
    type_names: str | list[str], items: str | list[str] | None, deps: AstDependencyGenerator
) -> ast.expr:
    """Returns the annotation for one type name, or a ``Union`` for several."""
    names = [type_names] if isinstance(type_names, str) else list(dict.fromkeys(type_names))
    if not names:
        raise ValueError("Unsupported type: an empty list of type names")
    if len(names) > 1:
        # The forge recognises Union[..., Reference] by this exact shape: a plain Name "Union"
        # subscripted by a Tuple of the alternatives.
        alternatives = [_type_node(name, items, deps) for name in names]
        return _subscript(Union, ast.Tuple(elts=alternatives, ctx=ast.Load()), deps)
    name = names[0]
    if name in _BUILTIN_TYPES:
        return _name(_BUILTIN_TYPES[name].__name__)
    if name in _IMPORTED_TYPES:
        obj = _IMPORTED_TYPES[name]
        deps.add_python_type_dependency(obj)
        return _name(obj.__name__)
    if name == "object":
        key_and_value = ast.Tuple(
            elts=[_name(str.__name__), _type_node("any", None, deps)], ctx=ast.Load()
        )
        return _subscript(Dict, key_and_value, deps)
    if name == "array":
        if not items:
            raise ValueError("Unsupported type: an array needs the type of its items")
        if items == "array" or (isinstance(items, list) and "array" in items):
            raise ValueError("Unsupported type: an array of arrays has no type for its inner items")
        return _subscript(List, _type_node(items, None, deps), deps)
    if not name.isidentifier():
        raise ValueError(f"Unsupported type: {name!r}")
    # Any other name is another generated model; the collector knows its module.
    deps.add_model_type_dependency(name)
    node = _name(name)
    setattr(node, MODEL_REFERENCE_MARK, True)
    return node


def literal_node(value: Any) -> ast.expr:
    """Returns the literal display of a JSON value."""
    if value is None or isinstance(value, (bool, int, float, str)):
        return ast.Constant(value=value)
    if isinstance(value, (list, tuple)):
        return ast.List(elts=[literal_node(element) for element in value], ctx=ast.Load())
    if isinstance(value, dict):
        return ast.Dict(
            keys=[literal_node(key) for key in value],
            values=[literal_node(element) for element in value.values()],
        )
    raise ValueError(f"Unsupported default value of type {type(value).__name__}: {value!r}")


def _is_value_of(value: Any, type_names: str | list[str], items: str | list[str] | None) -> bool:
    """Whether a JSON value already is a value of the annotated type, as written.

    Where it is not (a date as text, a model as a mapping), the model validates it into the type
    when an instance is made, and the text says so to type checkers with ``cast``.
    """
    names = [type_names] if isinstance(type_names, str) else type_names
    for name in names:
        if name == "array":
            if isinstance(value, list) and all(_is_value_of(v, items or "any", None) for v in value):
                return True
        elif name in _JSON_NATIVE_TYPES and _JSON_NATIVE_TYPES[name](value):
            return True
    return False


def build_assign_node(
    *,
    target_name: str,
    type_data: TypeData,
    is_required: bool,
    value: Any,
    ast_dependency_generator: AstDependencyGenerator,
) -> ast.AnnAssign:
    """Builds the annotated class attribute of one model property.

    A property that is not required and has no default is ``Optional`` and defaults to None; one
    with a default takes that value when it is missing, so None is not among its values. A JSON
    default that is already a value of the type is written as it is (``[]`` for any array); one
    that is not yet (a date as text, a model as a mapping) is written as ``cast(Any, ...)``: the
    model validates it into the type when an instance is made, and type checkers do not read the
    text as the type.

    Args:
        target_name: The property name.
        type_data: The property's type name(s) and, for arrays, item type name(s).
        is_required: Whether the property must be given.
        value: The default value, a JSON value; None for none.
        ast_dependency_generator: Receives every object and model the annotation uses.

    Returns:
        ast.AnnAssign: The statement ``name: T`` or ``name: T = value``.

    Raises:
        ValueError: An array without items, a type name that is no identifier, or a default
            that is not a JSON value.
    """
    if not target_name.isidentifier():
        raise ValueError(f"Property name {target_name!r} is not a valid identifier")
    deps = ast_dependency_generator
    annotation = _type_node(type_data.type, type_data.items, deps)
    default = None if value is None else literal_node(value)
    if default is not None and not _is_value_of(value, type_data.type, type_data.items):
        deps.add_python_type_dependency(cast)
        deps.add_python_type_dependency(Any)
        default = ast.Call(func=_name(cast.__name__), args=[_name("Any"), default], keywords=[])
    if not is_required and default is None:
        annotation = _subscript(Optional, annotation, deps)
        default = ast.Constant(value=None)
    return ast.AnnAssign(
        target=ast.Name(id=target_name, ctx=ast.Store()),
        annotation=annotation,
        value=default,
        simple=1,
    )
