"""The command line's settings in a project's ``pyproject.toml``, table ``[tool.velkor-models]``.

The file is the nearest ``pyproject.toml``, from the current directory upwards, that has the
table (one without it is passed over, as ruff does with its own table). Paths in it are relative
to the file's directory. An option given on the command line overrides the setting.
"""

from __future__ import annotations

import difflib
import tomllib
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

from velkor_models.generation import UsageError
from velkor_models.generation.formatters import FORMATTER_TOOLS

FILE_NAME = "pyproject.toml"
TABLE = "velkor-models"


def _path(value: object, base: Path) -> Path:
    if not isinstance(value, str) or not value:
        raise TypeError("a path (a string, relative to this file's folder)")
    return base / value


def _text(value: object, base: Path) -> str:
    if not isinstance(value, str):
        raise TypeError("a string")
    return value


def _positive(value: object, base: Path) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise TypeError("a positive whole number")
    return value


def _formatter(value: object, base: Path) -> str:
    if value not in FORMATTER_TOOLS:
        raise TypeError(" or ".join(repr(name) for name in sorted(FORMATTER_TOOLS)))
    return str(value)


def _boolean(value: object, base: Path) -> bool:
    if not isinstance(value, bool):
        raise TypeError("true or false")
    return value


# Each key, with what reads its value; the value goes to the option of the same name.
KEYS: dict[str, Callable[[object, Path], object]] = {
    "app-root": _path,
    "out": _path,
    "package": _text,
    "jobs": _positive,
    "verify": _boolean,
    "formatter": _formatter,
}


@dataclass(frozen=True)
class Settings:
    """The settings found: the file (None when there is none) and its values by option name
    (``app_root``, ``out``, ...)."""

    path: Path | None = None
    values: dict[str, object] = field(default_factory=dict)


def find(start: Path) -> tuple[Path, object] | None:
    """The nearest ``pyproject.toml`` from ``start`` upwards that has the table, with the table."""
    for folder in (start, *start.parents):
        candidate = folder / FILE_NAME
        if candidate.is_file():
            tool = _read(candidate).get("tool")
            if isinstance(tool, dict) and TABLE in tool:
                return candidate, tool[TABLE]
    return None


def load(start: Path) -> Settings:
    """The settings that apply in ``start`` (a directory).

    Raises:
        UsageError: A file on the way is not TOML, or the table has an unknown key or a value of
            the wrong type; the message names the file and the key.
    """
    found = find(start)
    if found is None:
        return Settings()
    path, table = found
    where = f"{path}: [tool.{TABLE}]"
    if not isinstance(table, dict):
        raise UsageError(f"{where} is not a table")
    values: dict[str, object] = {}
    for key, value in table.items():
        read = KEYS.get(key)
        if read is None:
            close = difflib.get_close_matches(key, KEYS, n=1)
            hint = f" (did you mean {close[0]!r}?)" if close else f"; known: {', '.join(KEYS)}"
            raise UsageError(f"{where}: unknown key {key!r}{hint}")
        try:
            values[key.replace("-", "_")] = read(value, path.parent)
        except TypeError as exc:
            raise UsageError(f"{where}: {key} must be {exc}, not {value!r}") from None
    return Settings(path, values)


def _read(path: Path) -> dict[str, object]:
    try:
        with open(path, "rb") as file:
            return tomllib.load(file)
    except (OSError, UnicodeDecodeError, tomllib.TOMLDecodeError) as exc:
        raise UsageError(f"{path}: cannot read its settings: {exc}") from None
