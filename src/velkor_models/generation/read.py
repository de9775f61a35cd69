"""Reads an application directory: its class schemas and its option sets.

Each file is read on its own, so that one broken file is reported and does not hide the others.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

from velkor_models.schemas.loaders.choice_set_reader import ChoiceSetReader
from velkor_models.schemas.loaders.schema_dir_reader import CliConfigLoader
from velkor_models.schemas.records.options import OptionSchema
from velkor_utils.models.records.schema import ObjectSchema

# The folder of the application root that holds the class schemas, one subdirectory per model.
CONFIG_DIR_NAME = "config"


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


def read_application(app_root: Path) -> Application:
    """Reads the schemas of ``APP_ROOT/config`` and the option sets of ``APP_ROOT/options``."""
    app = Application(root=app_root)
    loader = CliConfigLoader(app_root / CONFIG_DIR_NAME)
    for json_file in sorted(loader.iter_json_files()):
        if not loader.is_schema_file(json_file):
            app.skipped.append(json_file)
            continue
        try:
            schemas = list(loader.read_configs_from_file(json_file))
        except (OSError, ValueError) as exc:
            app.problems.append(Problem(str(json_file), _with_file(str(exc), json_file)))
            continue
        app.schemas.extend(SchemaSource(schema, json_file) for schema in schemas)

    reader = ChoiceSetReader(app_root)
    for json_file in sorted(reader.iter_json_files()):
        try:
            records = list(reader.read_options_from_file(json_file))
        except (OSError, ValueError) as exc:
            app.problems.append(Problem(str(json_file), _with_file(str(exc), json_file)))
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
    return app


def _with_file(message: str, path: Path) -> str:
    """Puts the file first exactly once: the host readers already start their messages with it."""
    return f"{path}: {message.removeprefix(f'{path}: ')}"
