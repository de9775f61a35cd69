"""Reads an application directory: its class schemas, its option sets and its static files.

Each file is read on its own, so that one broken file is reported and does not hide the others.
Only what lies inside the application is read: a link in ``config/``, ``options/`` or
``static/`` (or one of the folders on the way) whose target is outside APP_ROOT is refused, so
that an application cannot make the generated package carry a file of the machine it is
generated on.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from pathlib import Path

from velkor_models.schemas.loaders import schema_dir_reader
from velkor_models.schemas.loaders.asset_dir_reader import AssetDirReader
from velkor_models.schemas.loaders.choice_set_reader import ChoiceSetReader
from velkor_models.schemas.loaders.schema_dir_reader import CliConfigLoader
from velkor_models.schemas.loaders.utils import RecordsFileError
from velkor_models.schemas.records.options import OptionSchema
from velkor_utils.models.records.schema import ObjectSchema

# The folder of the application root that holds the class schemas, one subdirectory per model.
CONFIG_DIR_NAME = "config"
# The folder of the option sets (the option-set loader looks there by itself).
OPTIONS_DIR_NAME = "options"


@dataclass(frozen=True)
class SchemaSource:
    """One class schema and the model.json it was read from."""

    schema: ObjectSchema
    source: Path


@dataclass(frozen=True)
class Problem:
    """Something that failed: ``what`` is a model name or a file; ``message`` names the file."""

    what: str
    message: str


@dataclass
class Application:
    """Everything read from an application directory, and what could not be read."""

    root: Path
    schemas: list[SchemaSource] = field(default_factory=list)
    # Every option set by name, with the file that defines it (twice when duplicated).
    option_sets: dict[str, list[tuple[Path, OptionSchema]]] = field(default_factory=dict)
    skipped: list[Path] = field(default_factory=list)
    problems: list[Problem] = field(default_factory=list)
    # What the files that failed meant to define, by the "name" they give, with the file: the
    # models and option sets that fail with them, so that what needs them says so.
    failed_models: dict[str, Path] = field(default_factory=dict)
    failed_option_sets: dict[str, Path] = field(default_factory=dict)
    # Schema files that failed without giving every name they define: any unknown type name may
    # be one of theirs.
    unnamed_failures: list[Path] = field(default_factory=list)
    # Likely mistakes that fail nothing (a JSON file in a model folder that is not read).
    warnings: list[str] = field(default_factory=list)


def read_application(app_root: Path) -> Application:
    """Reads the schemas of ``APP_ROOT/config`` and the option sets of ``APP_ROOT/options``, and
    checks the files of ``APP_ROOT/static``."""
    app = Application(root=app_root)
    inside = _Inside(app_root)
    config_dir = app_root / CONFIG_DIR_NAME
    loader = CliConfigLoader(config_dir)
    for json_file in _listing(loader.iter_json_files, config_dir, app.problems):
        if inside.refuses(json_file, app.problems):
            app.unnamed_failures.append(json_file)
            continue
        try:
            if not loader.is_schema_file(json_file):
                app.skipped.append(json_file)
                continue
            schemas = list(loader.read_configs_from_file(json_file))
        except (OSError, ValueError) as exc:
            _failed(app, json_file, exc, schemas=True)
            continue
        app.schemas.extend(SchemaSource(schema, json_file) for schema in schemas)
    app.warnings.extend(_unread_json(config_dir, inside))

    reader = ChoiceSetReader(app_root)
    options_dir = app_root / OPTIONS_DIR_NAME
    for json_file in _listing(reader.iter_json_files, options_dir, app.problems):
        if inside.refuses(json_file, app.problems):
            continue
        try:
            records = list(reader.read_options_from_file(json_file))
        except (OSError, ValueError) as exc:
            _failed(app, json_file, exc, schemas=False)
            continue
        for record in records:
            app.option_sets.setdefault(record.name, []).append((json_file, record))
    for name, places in app.option_sets.items():
        for path, _ in places[1:]:
            app.problems.append(
                Problem(
                    f"options:{name}",
                    f"{path}: option set {name!r} is defined more than once (also in {places[0][0]})",
                )
            )

    try:
        app.problems.extend(static_files(app_root)[1])
    except OSError:
        pass  # static_files.py fails to render, with the reason
    return app


def static_files(app_root: Path) -> tuple[list[Path], list[Problem]]:
    """The static files to embed, by name, and the ones refused (a link that leaves the
    application, a name that is not text).

    Raises:
        OSError: The static folder cannot be listed.
    """
    inside = _Inside(app_root)
    problems: list[Problem] = []
    listed = sorted(AssetDirReader(app_root).iter_static(), key=lambda path: path.name)
    return [path for path in listed if not inside.refuses(path, problems)], problems


def _listing(
    listing: Callable[[], Iterable[Path]], folder: Path, problems: list[Problem]
) -> list[Path]:
    """The listed paths, sorted; a folder that cannot be listed is a problem naming it."""
    try:
        return sorted(listing())
    except OSError as exc:
        problems.append(Problem(str(folder), f"{folder}: cannot list it: {_reason(exc)}"))
        return []


def _failed(app: Application, path: Path, exc: OSError | ValueError, *, schemas: bool) -> None:
    """Records a file that failed, and the names of what it meant to define."""
    if isinstance(exc, OSError):
        message = f"cannot read it: {_reason(exc)}"
    else:
        message = str(exc)
    app.problems.append(Problem(str(path), _with_file(message, path)))
    names = exc.names if isinstance(exc, RecordsFileError) else []
    for name in names:
        (app.failed_models if schemas else app.failed_option_sets).setdefault(name, path)
    if schemas and not (isinstance(exc, RecordsFileError) and exc.complete):
        app.unnamed_failures.append(path)


def _reason(exc: OSError) -> str:
    return exc.strerror or str(exc)


def _with_file(message: str, path: Path) -> str:
    """Puts the file first exactly once: the host readers already start their messages with it
    (followed by a colon, or by the line and column)."""
    return message if message.startswith(f"{path}:") else f"{path}: {message}"


class _Inside:
    """Decides whether a listed path may be read: every link on its way from the application
    root must stay inside the root, and its name must be text."""

    def __init__(self, app_root: Path) -> None:
        self._prefix = os.path.join(os.fspath(app_root), "")
        try:
            self._resolved = app_root.resolve()
        except (OSError, RuntimeError):
            self._resolved = app_root
        self._reported: set[Path] = set()
        self._steps: dict[str, tuple[Path, str] | None] = {}

    def refuses(self, path: Path, problems: list[Problem]) -> bool:
        """Whether ``path`` is refused; the first time a link or name is, it is a problem."""
        found = self.problem(path)
        if found is None:
            return False
        culprit, message = found
        if culprit not in self._reported:
            self._reported.add(culprit)
            problems.append(Problem(str(culprit), f"{_printable(culprit)}: {message}"))
        return True

    def problem(self, path: Path) -> tuple[Path, str] | None:
        """The first step of ``path`` that may not be read, with why; None when all may."""
        # On text: pathlib's operations cost more than the checks, for thousands of files.
        text = os.fspath(path)
        if not text.startswith(self._prefix):
            return None  # not listed from the root (a caller's own path): nothing to check
        step = self._prefix[:-1]
        for part in text[len(self._prefix) :].split(os.sep):
            step = f"{step}{os.sep}{part}"
            if step not in self._steps:  # the folders on the way are shared by many files
                self._steps[step] = self._step_problem(step, part)
            found = self._steps[step]
            if found is not None:
                return found
        return None

    def _step_problem(self, step: str, name: str) -> tuple[Path, str] | None:
        if not _is_text(name):
            return Path(step), "the name is not UTF-8 text; rename it"
        if not os.path.islink(step):
            return None
        try:
            target = Path(step).resolve()
        except (OSError, RuntimeError):  # RuntimeError: a loop of links
            return Path(step), "a link that cannot be followed (a loop of links?)"
        if target.is_relative_to(self._resolved):
            return None
        return Path(step), (
            f"a link to {_printable(target)}, outside the application; only files inside "
            f"{_printable(self._resolved)} are read"
        )


def _is_text(name: str) -> bool:
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:  # bytes that are not UTF-8, kept as surrogates by the file system
        return False
    return True


def _printable(path: Path) -> str:
    return os.fsencode(path).decode("utf-8", "backslashreplace")


def _unread_json(config_dir: Path, inside: _Inside) -> list[str]:
    """Warnings for the JSON files of ``config/`` that are not read: a file beside the model
    folders, or one in a model folder besides its schema file."""
    schema_file = schema_dir_reader.MODEL_JSON_FILE
    strays: list[tuple[Path, str]] = []
    try:
        entries = sorted(os.scandir(config_dir), key=lambda entry: entry.name)
    except OSError:
        return []  # reported by the listing
    for entry in entries:
        path = config_dir / entry.name
        if inside.problem(path) is not None:  # reported where it is read, if it is
            continue
        try:
            if entry.is_dir():
                why = f"a model folder's schema is its {schema_file}"
                names = sorted(name for name in os.listdir(path) if name != schema_file)
                strays.extend((path / name, why) for name in names if _is_json(name))
            elif _is_json(entry.name):
                strays.append((path, f"a schema goes in a folder of its own, as {schema_file}"))
        except OSError:
            continue
    return [f"{_printable(path)}: not read: {why}" for path, why in strays]


def _is_json(name: str) -> bool:
    return os.path.splitext(name)[1].lower() == ".json"
