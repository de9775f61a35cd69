"""What generated fields add to the models' JSON Schema beyond what pydantic derives from their
types and constraints."""

from collections.abc import Callable
from typing import Any

from pydantic.config import JsonDict


def schema_keywords(
    *, enum: list[Any] | None = None, format: str | None = None, unique_items: bool = False
) -> Callable[[JsonDict], None]:
    """Returns the ``json_schema_extra`` of a field that adds JSON Schema keywords where they
    apply.

    A keyword goes to the part of the field's schema it is about: through the alternatives of an
    optional or union type (never onto ``null``), and for an array the allowed values go to its
    items, since an array's options apply element-wise.

    Args:
        enum: The allowed values.
        format: The string format (``uuid``, ``uri``, ...).
        unique_items: Whether an array's elements must all differ.

    Returns:
        Callable: Updates a field's JSON Schema in place.
    """

    def update(schema: JsonDict) -> None:
        _add(schema, enum, format, unique_items)

    return update


def _add(schema: Any, enum: list[Any] | None, format: str | None, unique_items: bool) -> None:
    if not isinstance(schema, dict):
        return
    alternatives = schema.get("anyOf")
    if isinstance(alternatives, list):
        for alternative in alternatives:
            if not (isinstance(alternative, dict) and alternative.get("type") == "null"):
                _add(alternative, enum, format, unique_items)
        return
    kind = schema.get("type")
    if format is not None and kind == "string":
        schema["format"] = format
    if kind == "array":
        if unique_items:
            schema["uniqueItems"] = True
        if enum is not None:
            _add(schema.get("items"), enum, None, False)
    elif enum is not None:
        schema["enum"] = list(enum)
