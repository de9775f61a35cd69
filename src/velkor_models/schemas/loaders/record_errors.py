"""Says what is wrong with a schema or option set in the words of the file format.

The records check a file's structure, and their validation error names classes, type codes and
the input's repr. Each error is translated here from the record classes themselves: the path of
the error is walked through the fields' annotations (a record's fields, a mapping's keys, a list's
items), an unknown key is matched against the fields it could have meant, and the expected kind of
value is told from the field's annotation. A key added to a record is covered without a change
here; a message raised by a record's own validator is kept, prefixed with where it applies.
"""

from __future__ import annotations

import enum
import json
import types
import typing
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

from pydantic import BaseModel, ValidationError
from pydantic_core import ErrorDetails

from velkor_utils.names import closest_name

# A value absent from the data at an error's location.
_ABSENT = object()
# The longest text of an input quoted in a message.
_QUOTE_LIMIT = 40


@dataclass(frozen=True)
class _Step:
    """One step of an error's path: a record's field, a mapping's key or a list's index."""

    kind: str  # "field", "key" or "index"
    name: str | int


@dataclass
class _Place:
    """Where an error's path leads: the steps taken, the annotation and the value found there."""

    steps: list[_Step]
    annotation: Any
    value: Any
    rest: tuple[str | int, ...]  # what could not be walked (the tag of a union's member)


def explain(error: ValidationError, record: type[BaseModel], data: Any) -> list[str]:
    """One message per problem of ``data`` as a ``record``, in the order pydantic found them."""
    messages: list[str] = []
    for details in error.errors(include_url=False):
        message = _explain(details, record, data)
        if message is not None and message not in messages:
            messages.append(message)
    # Every error was one branch of a union whose other branch took the value: unexpected, so
    # say what pydantic said, without its input.
    return messages or [details["msg"] for details in error.errors(include_url=False)]


def _explain(details: ErrorDetails, record: type[BaseModel], data: Any) -> str | None:
    kind, loc = details["type"], tuple(details["loc"])
    if kind == "missing":
        place = _walk(record, data, loc[:-1])
        return _at(place.steps, f'missing "{loc[-1]}"')
    if kind == "extra_forbidden":
        place = _walk(record, data, loc[:-1])
        key = loc[-1]
        owner = _plain(place.annotation)
        known = _keys(owner) if _is_record(owner) else []
        hint = closest_name(str(key), known)
        suggestion = f" (did you mean {hint!r}?)" if hint else ""
        return _at(place.steps, f"unknown key {key!r}{suggestion}")
    place = _walk(record, data, loc)
    if kind in ("value_error", "assertion_error") and "error" in details.get("ctx", {}):
        return _at(place.steps, str(details["ctx"]["error"]))
    if place.rest and _is_mismatch(kind) and _member_for(place.annotation, place.value):
        return None  # a union member that does not take the value; another member does
    subject = _subject(place.steps)
    if _is_mismatch(kind):
        expected = _describe(place.annotation)
        return f"{subject} must be {expected}, not {kind_of(place.value)}".strip()
    message = details["msg"]
    if message.startswith("Input should"):
        message = f"{subject} must{message.removeprefix('Input should')}".strip()
    elif subject:
        message = f"{subject}: {message}"
    return message + _choice_hint(place.annotation, place.value)


def _choice_hint(annotation: Any, value: Any) -> str:
    """The closest of a fixed set of texts (a ``Literal``, an enumeration) to a text given."""
    annotation = _plain(annotation)
    if typing.get_origin(annotation) is typing.Literal:
        choices = [choice for choice in typing.get_args(annotation) if isinstance(choice, str)]
    elif _is_enum(annotation):
        choices = [member.name for member in annotation]
    else:
        return ""
    close = closest_name(value, choices) if isinstance(value, str) else None
    return f" (did you mean {close!r}?)" if close else ""


def _is_mismatch(kind: str) -> bool:
    """An error that says the value is of the wrong kind (a string for a number, and so on)."""
    return kind.endswith(("_type", "_parsing")) or kind == "int_from_float"


# ---- walking an error's path ----


def _walk(record: type[BaseModel], data: Any, loc: tuple[str | int, ...]) -> _Place:
    annotation: Any = record
    value = data
    steps: list[_Step] = []
    for index, part in enumerate(loc):
        annotation = _plain(annotation, value)
        members = _union_members(annotation)
        if members:
            # The error's path names the member it came from; go on in the member that takes the
            # value, if one does.
            member = _member_for(annotation, value)
            if member is None or not isinstance(part, str) or index + 1 == len(loc):
                return _Place(steps, annotation, value, loc[index:])
            annotation = _plain(member, value)
            continue
        if _is_record(annotation) and isinstance(part, str) and part in _fields(annotation):
            steps.append(_Step("field", part))
            annotation = _fields(annotation)[part]
            value = value.get(part, _ABSENT) if isinstance(value, Mapping) else _ABSENT
        elif _origin(annotation) in (dict, Mapping) and isinstance(part, str):
            steps.append(_Step("key", part))
            annotation = _args(annotation, 2)[1]
            value = value.get(part, _ABSENT) if isinstance(value, Mapping) else _ABSENT
        elif _origin(annotation) in (list, tuple, set, frozenset, Sequence) and isinstance(
            part, int
        ):
            steps.append(_Step("index", part))
            annotation = _args(annotation, 1)[0]
            in_range = isinstance(value, list) and -len(value) <= part < len(value)
            value = value[part] if in_range else _ABSENT
        else:
            return _Place(steps, annotation, value, loc[index:])
    return _Place(steps, _plain(annotation, value), value, ())


def _plain(annotation: Any, value: Any = _ABSENT) -> Any:
    """The annotation without ``Annotated`` and, for a value that is not null, without ``None``."""
    while True:
        if typing.get_origin(annotation) is typing.Annotated:
            annotation = typing.get_args(annotation)[0]
            continue
        if _is_union(annotation):
            members = [a for a in typing.get_args(annotation) if a is not type(None)]
            if value is None and len(members) < len(typing.get_args(annotation)):
                return type(None)
            if len(members) == 1:
                annotation = members[0]
                continue
            if value is not _ABSENT and value is not None:
                # Only the members besides None can have refused a value that is not null.
                return typing.Union[tuple(members)]
        return annotation


def _is_union(annotation: Any) -> bool:
    return typing.get_origin(annotation) in (typing.Union, types.UnionType)


def _union_members(annotation: Any) -> list[Any]:
    if not _is_union(annotation):
        return []
    return [a for a in typing.get_args(annotation) if a is not type(None)]


def _member_for(annotation: Any, value: Any) -> Any:
    """The member of a union that takes values of ``value``'s kind, or None."""
    for member in _union_members(annotation):
        if _takes(_plain(member), value):
            return member
    return None


def _takes(annotation: Any, value: Any) -> bool:
    """Whether values of the kind of ``value`` (string, number, array...) fit ``annotation``."""
    if annotation in (Any, object):
        return True
    if _is_union(annotation):
        return any(_takes(_plain(a), value) for a in typing.get_args(annotation))
    origin = _origin(annotation)
    if isinstance(value, bool):
        return annotation is bool
    if isinstance(value, int):
        return annotation in (int, float)
    if isinstance(value, float):
        return annotation is float
    if isinstance(value, str):
        return annotation is str or origin is typing.Literal or _is_enum(annotation)
    if isinstance(value, list):
        return origin in (list, tuple, set, frozenset, Sequence)
    if isinstance(value, Mapping):
        return origin in (dict, Mapping) or _is_record(annotation)
    return value is None and annotation is type(None)


def _origin(annotation: Any) -> Any:
    origin = typing.get_origin(annotation)
    if origin is None and annotation in (list, dict, tuple, set, frozenset):
        return annotation
    return origin


def _args(annotation: Any, count: int) -> tuple[Any, ...]:
    args = typing.get_args(annotation)
    return args if len(args) >= count else (Any,) * count


def _is_record(annotation: Any) -> bool:
    return isinstance(annotation, type) and issubclass(annotation, BaseModel)


def _is_enum(annotation: Any) -> bool:
    return isinstance(annotation, type) and issubclass(annotation, enum.Enum)


def _fields(record: type[BaseModel]) -> dict[str, Any]:
    """A record's fields by the key a file gives them, with their annotations."""
    return {(info.alias or name): info.annotation for name, info in record.model_fields.items()}


def _keys(record: type[BaseModel]) -> list[str]:
    return list(_fields(record))


# ---- wording ----


def _singular(name: str) -> str:
    if name.endswith("ies"):
        return f"{name[:-3]}y"
    return name[:-1] if name.endswith("s") and not name.endswith("ss") else name


def _parts(steps: list[_Step]) -> list[str]:
    """The steps as the format names them: ``property 'status'``, ``"required" item 2``."""
    parts: list[str] = []
    index = 0
    while index < len(steps):
        step = steps[index]
        after = steps[index + 1] if index + 1 < len(steps) else None
        if step.kind == "field" and after is not None and after.kind == "key":
            parts.append(f"{_singular(str(step.name))} {after.name!r}")
            index += 2
        elif step.kind == "field" and after is not None and after.kind == "index":
            parts.append(f'"{step.name}" item {after.name}')
            index += 2
        elif step.kind == "field":
            parts.append(f'"{step.name}"')
            index += 1
        else:
            parts.append(f"key {step.name!r}" if step.kind == "key" else f"item {step.name}")
            index += 1
    return parts


def _at(steps: list[_Step], message: str) -> str:
    """``message`` prefixed with where it applies."""
    return ": ".join([*_parts(steps), message])


def _subject(steps: list[_Step]) -> str:
    """The steps with the last one as the subject of a sentence: ``property 'a': "type"``."""
    parts = _parts(steps)
    if len(parts) < 2:
        return "".join(parts)
    return f"{': '.join(parts[:-1])}: {parts[-1]}"


def _describe(annotation: Any) -> str:
    """What a value of ``annotation`` is, in JSON's terms: "a string or an array of strings"."""
    annotation = _plain(annotation)
    if _is_union(annotation):
        members = typing.get_args(annotation)
        words = [_describe(a) for a in members if a is not type(None)]
        if type(None) in members:
            words.append("null")
        if "a number" in words and "an integer" in words:  # an integer is a number
            words.remove("an integer")
        return _either(list(dict.fromkeys(words)))
    if annotation is type(None):
        return "null"
    origin = _origin(annotation)
    if origin in (list, tuple, set, frozenset, Sequence):
        item = _args(annotation, 1)[0]
        return "an array" if item in (Any, object) else f"an array of {_plural(item)}"
    if origin is typing.Literal:
        return _either([json.dumps(value) for value in typing.get_args(annotation)])
    if _is_enum(annotation):
        return _either([json.dumps(member.name) for member in annotation])
    if origin in (dict, Mapping) or _is_record(annotation):
        return "an object"
    return _noun(annotation)[0]


def _plural(annotation: Any) -> str:
    annotation = _plain(annotation)
    if _is_union(annotation):
        return _either([_plural(a) for a in typing.get_args(annotation)])
    if _origin(annotation) in (list, tuple, set, frozenset, Sequence):
        return "arrays"
    if _origin(annotation) in (dict, Mapping) or _is_record(annotation):
        return "objects"
    return _noun(annotation)[1]


_NOUNS: dict[Any, tuple[str, str]] = {
    str: ("a string", "strings"),
    int: ("an integer", "integers"),
    float: ("a number", "numbers"),
    bool: ("true or false", "booleans"),
    dict: ("an object", "objects"),
    type(None): ("null", "nulls"),
}


def _noun(annotation: Any) -> tuple[str, str]:
    """A value of ``annotation`` and several of them, in words; a vague pair when unknown."""
    try:
        return _NOUNS[annotation]
    except (KeyError, TypeError):  # TypeError: an annotation that cannot be hashed
        return "a value", "values"


def _either(words: list[str]) -> str:
    if len(words) < 2:
        return "".join(words)
    return f"{', '.join(words[:-1])} or {words[-1]}"


def kind_of(value: Any) -> str:
    """What the file gives, in JSON's terms: "a number (3)", "an array"."""
    if value is _ABSENT:
        return "something else"
    if value is None:
        return "null"
    if isinstance(value, bool):
        return json.dumps(value)
    if isinstance(value, (int, float)):
        return f"a number ({_quote(value)})"
    if isinstance(value, str):
        return f"a string ({_quote(value)})"
    if isinstance(value, Mapping):
        return "an object"
    if isinstance(value, list):
        return "an array"
    return type(value).__name__


def _quote(value: Any) -> str:
    text = json.dumps(value, ensure_ascii=False)
    if len(text) > _QUOTE_LIMIT:
        text = f"{text[: _QUOTE_LIMIT - 4]}...{text[-1] if isinstance(value, str) else ''}"
    # A lone surrogate (from a record made in code, not a file) cannot be printed: escape it.
    return text.encode("utf-8", "backslashreplace").decode("utf-8")
