"""The ``velkor-models`` command line: turns an application directory into a package of models.

An application directory holds:

- ``config/``: one subdirectory per model, each with its class schema in ``model.json``;
- ``options/``: option sets, ``*.json`` files with one set or a list of sets;
- ``static/``: static files, embedded in the generated package as base64.

``velkor-models generate APP_ROOT --out DIR`` writes one module per model into DIR, plus
``__init__.py`` (lazy access to every model by class name) and ``static_files.py``. This module
parses the arguments and reports; ``velkor_models.generation`` does the work.
"""

from __future__ import annotations

import argparse
import contextlib
import importlib.metadata
import importlib.util
import keyword
import signal
import sys
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any, TextIO

from velkor_models.generation.check import check
from velkor_models.generation.plan import CYCLE_MODULE_PREFIX, FORMATTERS, STATIC_MODULE
from velkor_models.generation.read import CONFIG_DIR_NAME
from velkor_models.generation.run import UsageError, generate
from velkor_models.generation.workers import default_jobs
from velkor_models.generation.write import GENERATED_MARKER, PROG

if TYPE_CHECKING:
    from tqdm import tqdm

# The progress bar appears by itself on a terminal once a run has this many models.
PROGRESS_MIN_MODELS = 10

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
# Stopped by a signal: 128 plus its number, as a shell reports it (130 for Ctrl-C, 143 for TERM).
EXIT_SIGNAL_BASE = 128
# What generation needs beyond a model package's own dependencies: the "generate" extra.
GENERATE_EXTRA = (*FORMATTERS, "tqdm")


class Reporter:
    """Prints what a run does; messages go around the progress bar when one is shown."""

    def __init__(self, out: TextIO, err: TextIO, *, quiet: bool, progress: bool | None) -> None:
        self.out, self.err, self.quiet = out, err, quiet
        self._progress = progress
        self.bar: "tqdm[Any] | None" = None

    def _write(self, text: str, stream: TextIO) -> None:
        if self.bar is not None:
            self.bar.write(text, file=stream)
        else:
            print(text, file=stream)

    def info(self, text: str) -> None:
        if not self.quiet:
            self._write(text, self.out)

    def error(self, text: str) -> None:
        self._write(f"error: {text}", self.err)

    @contextlib.contextmanager
    def progress(self, total: int) -> Iterator[Callable[[], None]]:
        """A progress bar over ``total`` models, shown as asked or on a terminal for many."""
        show = (
            self._progress
            if self._progress is not None
            else self.err.isatty() and total >= PROGRESS_MIN_MODELS
        )
        if not show:
            yield lambda: None
            return
        from tqdm import tqdm  # only a run that shows a bar pays for importing it

        with tqdm(total=total, unit="model", file=self.err, leave=False) as bar:
            self.bar = bar

            def advance() -> None:
                bar.update()

            try:
                yield advance
            finally:
                self.bar = None


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Generate pydantic model modules from an application directory.",
        epilog=f"Run '{PROG} generate --help' for the application directory layout.",
    )
    parser.add_argument(
        "--version", action="version", version=f"%(prog)s {importlib.metadata.version('velkor_models')}"
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    generate_command = commands.add_parser(
        "generate",
        help="generate the application's models into a package directory",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description=(
            "Generate one module per class schema of APP_ROOT into the package directory DIR.\n"
            "\n"
            "APP_ROOT layout:\n"
            f"  {CONFIG_DIR_NAME}/<model>/model.json  one class schema per subdirectory\n"
            "                             (a JSON object, or a list of them)\n"
            '  options/*.json             option sets: {"name": ..., "options": [...]}\n'
            '                             or a list of them; a property names one with "options_set"\n'
            "  static/*                   static files, embedded in the package\n"
            "\n"
            "DIR receives <module>.py per model, __init__.py (every model by class name) and\n"
            f"{STATIC_MODULE}.py (STATIC_FILES: file name -> base64 bytes, and read_static_file).\n"
            "Models that refer to each other in a cycle are defined together in one module,\n"
            f"{CYCLE_MODULE_PREFIX}<module>.py, which each one's own module re-exports.\n"
            "\n"
            "Before writing, every schema is checked: unknown type names, inheritance cycles and\n"
            "defaults that do not fit their property are errors naming the file and property. A\n"
            "model that fails fails the models that depend on it; the others are still written, and\n"
            "__init__.py lists exactly the models whose modules are current. After writing, a fresh\n"
            "interpreter imports the package and builds every model (skip with --no-verify).\n"
            "\n"
            "Each file is replaced atomically. A module whose recorded inputs (schemas, option\n"
            "sets, generator version) match, and whose text is as written (it records its\n"
            "digest), is left alone unless --force is given; one edited by hand is written again.\n"
            f"A module that this command wrote (it starts with '{GENERATED_MARKER}') and\n"
            "that no model generates any more is deleted (an orphan), except the module of a model\n"
            "that failed this run, which stays as it was. Files in DIR that this command did not\n"
            "write are never replaced nor deleted.\n"
            "\n"
            "Modules are rendered by --jobs worker processes (default: the cores this process may\n"
            "use), with the same output, messages and exit status as one process; a small run\n"
            "renders in this process. --check writes nothing: it lists the files that a run would\n"
            "change, create (missing), delete (orphaned) or write again (edited by hand), deciding\n"
            "from the digests each module records, so it formats nothing when nothing changed;\n"
            "--diff also prints what would change as a unified diff (rendering the modules that are\n"
            "not current)."
        ),
        epilog=(
            "The last line counts the models generated and unchanged, the model.json entries\n"
            "skipped as not being schema files, and what failed (models, and files that could not\n"
            "be read).\n"
            "\n"
            "exit status: 0 when every model is generated or unchanged, 1 when a schema, option\n"
            "set or model failed (the others are still written), 2 for a usage error, 130 when\n"
            "stopped by Ctrl-C and 143 by SIGTERM (what was finished is kept and listed).\n"
            "With --check or --diff: 0 when every file is current, 1 when a file would change, is\n"
            "missing or is an orphan, or when something failed."
        ),
    )
    generate_command.add_argument(
        "app_root", metavar="APP_ROOT", type=Path, help="the application root directory"
    )
    generate_command.add_argument(
        "--out",
        "-o",
        metavar="DIR",
        type=Path,
        required=True,
        help="the package directory to write (created if missing)",
    )
    generate_command.add_argument(
        "--package",
        metavar="NAME",
        help="the package's dotted name as custom code imports from it, e.g. 'from "
        "NAME.money import Money'; such imports are made relative (default: the name of DIR). "
        "The modules import each other relatively: the package works under any name",
    )
    generate_command.add_argument(
        "--force", "-f", action="store_true", help="regenerate every model, changed or not"
    )
    generate_command.add_argument(
        "--no-verify",
        dest="verify",
        action="store_false",
        help="skip importing the written package in a fresh interpreter",
    )
    generate_command.add_argument(
        "--jobs",
        "-j",
        metavar="N",
        type=_positive,
        default=None,
        help="worker processes that render modules (default: the usable cores, "
        f"{default_jobs()} here)",
    )
    generate_command.add_argument(
        "--check",
        action="store_true",
        help="write nothing; list the files a run would change, create or delete, "
        "and exit 1 if there are any",
    )
    generate_command.add_argument(
        "--diff",
        action="store_true",
        help="like --check, and print what would change as a unified diff",
    )
    progress = generate_command.add_mutually_exclusive_group()
    progress.add_argument(
        "--progress",
        dest="progress",
        action="store_true",
        default=None,
        help=f"always show a progress bar (default: on a terminal, from {PROGRESS_MIN_MODELS} models on)",
    )
    progress.add_argument(
        "--no-progress", dest="progress", action="store_false", help="never show a progress bar"
    )
    generate_command.add_argument(
        "--quiet", "-q", action="store_true", help="print only errors and the summary line"
    )
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line and returns its exit status."""
    args = build_parser().parse_args(argv)
    # Only a check that renders nothing works without the formatters.
    renders = not args.check or args.diff or args.force
    missing = [name for name in GENERATE_EXTRA if renders and not _installed(name)]
    if missing:
        print(
            f"{PROG}: error: generating models needs the 'generate' extra, which is not installed "
            f"(missing: {', '.join(missing)}): pip install 'velkor_models[generate]'",
            file=sys.stderr,
        )
        return EXIT_USAGE
    reporter = Reporter(sys.stdout, sys.stderr, quiet=args.quiet, progress=args.progress)
    jobs = args.jobs if args.jobs is not None else default_jobs()
    try:
        package = _package_name(args.out, args.package)
        if args.check or args.diff:
            checked = check(
                args.app_root,
                args.out,
                package=package,
                diff=args.diff,
                force=args.force,
                jobs=jobs,
                reporter=reporter,
            )
            return _finish(checked.line, checked.interrupted, checked.failed or checked.out_of_date)
        summary = generate(
            args.app_root,
            args.out,
            package=package,
            force=args.force,
            verify=args.verify,
            jobs=jobs,
            reporter=reporter,
        )
    except UsageError as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return EXIT_USAGE
    return _finish(summary.line, summary.interrupted, bool(summary.failed))


def _finish(line: str, interrupted: int | None, failed: object) -> int:
    """Prints the summary line and returns the exit status."""
    if interrupted is not None:
        name = signal.Signals(interrupted).name
        print(f"{line} (interrupted by {name})")
        return EXIT_SIGNAL_BASE + interrupted
    print(line)
    return EXIT_FAILED if failed else EXIT_OK


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not a positive whole number")
    return value


def _installed(name: str) -> bool:
    if name in sys.modules:  # imported already, or blocked (None)
        return sys.modules[name] is not None
    return importlib.util.find_spec(name) is not None


def _package_name(out: Path, package: str | None) -> str:
    name = package if package is not None else out.resolve().name
    if not name or not all(
        part.isidentifier() and not keyword.iskeyword(part) for part in name.split(".")
    ):
        hint = "" if package is not None else "; name it with --package"
        raise UsageError(f"{name!r} is not a Python package name{hint}")
    return name


if __name__ == "__main__":  # pragma: no cover - python -m velkor_models is the usual route
    sys.exit(main())
