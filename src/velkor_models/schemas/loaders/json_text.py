"""Reads a JSON file strictly enough that whatever it returns can be generated.

Python's ``json`` takes more than JSON, and some of what it takes breaks a later step: NaN and
Infinity (which JSON does not have, and which dump back as null), numbers too large for a float
(read as infinity) or too long for an int, a key given twice in one object (the last one would
silently win), a string holding a lone surrogate (which no UTF-8 file or message can carry), and
nesting as deep as the interpreter's stack (which fails wherever the value is next walked: reading,
fingerprinting, rendering). Each of these is refused here with the line and column where it
stands. The common case pays for one pass over the parsed value; the text is scanned for where a
problem is only when there is one.
"""

from __future__ import annotations

import codecs
import json
import math
import re
import sys
from pathlib import Path
from typing import Any

# How deeply arrays and objects may nest in a file. A schema needs a handful of levels, a default
# value a few more; every step after reading (validation, fingerprints, the generated literal,
# which Python's parser limits to 200 nested brackets) stays well inside this.
MAX_DEPTH = 100


class JsonFileError(ValueError):
    """A file that does not hold usable JSON; the message starts with the file (and position)."""


class _Refused(Exception):
    """Raised from inside the parser: the text has something to refuse, to be located."""


def read_json(path: Path) -> Any:
    """The JSON value of the UTF-8 file ``path`` (a UTF-8 byte order mark is allowed).

    Raises:
        JsonFileError: The file is not UTF-8, not JSON, or holds something refused above; the
            message is ``file:line:column: reason``.
        OSError: The file cannot be read.
    """
    raw = path.read_bytes()
    text = _decode(raw, path)
    if not text.strip():
        raise JsonFileError(f"{path}: the file is empty")
    try:
        data = json.loads(
            text,
            object_pairs_hook=_unique_keys,
            parse_constant=_refuse_constant,
            parse_float=_finite_float,
        )
    except json.JSONDecodeError as exc:
        raise JsonFileError(f"{path}:{exc.lineno}:{exc.colno}: invalid JSON: {exc.msg}") from exc
    except (_Refused, RecursionError, ValueError) as exc:
        # A duplicate key, NaN or a float out of range (from the hooks), nesting beyond the
        # stack, or an integer longer than the interpreter converts.
        raise _located(path, text, exc) from exc
    surrogates = _SURROGATE_ESCAPE.search(text) is not None
    # Walking the value costs more than reading it; these tests on the text, which cost little,
    # tell when the walk can find nothing.
    deep = text.count("[") + text.count("{") > MAX_DEPTH
    if (deep or surrogates) and not _usable(data, surrogates):
        raise _located(path, text, None)
    return data


def _decode(raw: bytes, path: Path) -> str:
    if raw.startswith((codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE)):
        raise JsonFileError(f"{path}: not UTF-8: the file is UTF-16 (or UTF-32); save it as UTF-8")
    body = raw.removeprefix(codecs.BOM_UTF8)
    try:
        return body.decode("utf-8")
    except UnicodeDecodeError as exc:
        line_start = body.rfind(b"\n", 0, exc.start) + 1
        line = body.count(b"\n", 0, exc.start) + 1
        column = len(body[line_start : exc.start].decode("utf-8", "replace")) + 1
        raise JsonFileError(
            f"{path}:{line}:{column}: not UTF-8: byte 0x{body[exc.start]:02x} is not part of a "
            "UTF-8 character; save the file as UTF-8"
        ) from exc


def _unique_keys(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    obj = dict(pairs)
    if len(obj) != len(pairs):
        raise _Refused()
    return obj


def _refuse_constant(name: str) -> Any:
    raise _Refused()


def _finite_float(text: str) -> float:
    value = float(text)
    if math.isinf(value):  # too large: Python reads it as infinity
        raise _Refused()
    return value


# A \u escape of a surrogate: only then can a parsed string hold one (a UTF-8 file cannot).
_SURROGATE_ESCAPE = re.compile(r"\\u[dD][89a-fA-F][0-9a-fA-F]{2}")


def _usable(data: Any, surrogates: bool) -> bool:
    """Whether ``data`` nests at most ``MAX_DEPTH`` deep and, when the text escapes surrogates,
    holds only strings that UTF-8 can carry."""
    pending = [(data, 0)]
    while pending:
        value, depth = pending.pop()
        if isinstance(value, (dict, list)):
            if depth >= MAX_DEPTH:
                return False
            items = value.items() if isinstance(value, dict) else enumerate(value)
            for key, item in items:
                if surrogates and isinstance(key, str) and not _encodes(key):
                    return False
                if isinstance(item, (dict, list)) or surrogates and isinstance(item, str):
                    pending.append((item, depth + 1))
        elif isinstance(value, str) and not _encodes(value):
            return False
    return True


def _encodes(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


# The tokens that matter for locating a problem in text that parsed (or parsed up to the problem):
# strings, brackets, colons, the non-JSON constants and numbers. Commas, spaces and the literals
# true, false and null are skipped over.
_TOKEN = re.compile(r'"(?:[^"\\]|\\.)*"|[{}\[\]:]|NaN|-?Infinity|-?[0-9][0-9.eE+-]*')


def _located(path: Path, text: str, cause: BaseException | None) -> JsonFileError:
    found = _first_problem(text)
    if found is None:  # not expected: say what the parser said
        reason = "nested too deeply" if isinstance(cause, RecursionError) else str(cause)
        return JsonFileError(f"{path}: {reason}")
    offset, reason = found
    line = text.count("\n", 0, offset) + 1
    column = offset - text.rfind("\n", 0, offset)
    return JsonFileError(f"{path}:{line}:{column}: {reason}")


def _first_problem(text: str) -> tuple[int, str] | None:
    """The offset of the first thing ``read_json`` refuses in ``text``, and why."""
    # One entry per open bracket: the keys an object has given so far, None for an array.
    open_brackets: list[set[str] | None] = []
    key: tuple[str, int] | None = None  # the last string, which a colon makes a key
    digits = sys.get_int_max_str_digits()
    for match in _TOKEN.finditer(text):
        token, offset = match.group(), match.start()
        first = token[0]
        if first in "{[":
            if len(open_brackets) >= MAX_DEPTH:
                return offset, f"nested deeper than {MAX_DEPTH} levels of arrays and objects"
            open_brackets.append(set() if first == "{" else None)
        elif first in "}]":
            if open_brackets:
                open_brackets.pop()
        elif first == ":":
            keys = open_brackets[-1] if open_brackets else None
            if key is not None and keys is not None:
                if key[0] in keys:
                    return key[1], f"duplicate key {key[0]!r}: an object gives each key once"
                keys.add(key[0])
        elif first == '"':
            try:
                value = json.loads(token)
            except ValueError:
                value = ""
            if not _encodes(value):
                return offset, "a string holds a lone surrogate (a \\u escape of half a character)"
            key = (value, offset)
            continue
        elif token in ("NaN", "Infinity", "-Infinity"):
            return offset, f"invalid JSON: {token} is not a JSON value"
        elif not any(mark in token for mark in ".eE"):
            if digits and len(token.lstrip("-")) > digits:
                return offset, f"an integer of more than {digits} digits"
        elif not math.isfinite(float(token)):
            return offset, f"the number {token} is too large"
        key = None
    return None
