"""The ``velkor-models`` command line: turns an application directory into a package of models.

An application directory holds:

- ``config/``: one subdirectory per model, each with its class schema in ``model.json``;
- ``options/``: option sets, ``*.json`` files with one set or a list of sets;
- ``static/``: static files, embedded in the generated package as base64.

``velkor-models generate APP_ROOT --out DIR`` writes one module per model into DIR, plus
``__init__.py`` (lazy access to every model by class name) and ``static_files.py``. This module
parses the arguments and reports; ``velkor_models.generation`` does the work, reads the settings
in ``pyproject.toml`` (``generation.settings``) and watches (``generation.watch``).
"""

from __future__ import annotations

import argparse
import contextlib
import importlib.util
import keyword
import signal
import sys
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any, TextIO

# Only what every run needs: a check of an unchanged package loads nothing else (see
# generation.state); the rest is imported where it is used.
from velkor_models.generation import UsageError, settings
from velkor_models.generation.check import check
from velkor_models.generation.formatters import BLACK, FORMATTER_TOOLS, FORMATTERS, RUFF
from velkor_models.generation.write import PROG

if TYPE_CHECKING:
    from tqdm import tqdm

    from velkor_models.generation.run import Summary

# The kinds of `schema --kind`: the keys of format_schema.KINDS, which loads pydantic to make the
# schemas (a test holds the two alike).
SCHEMA_KINDS = ("model", "options")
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

    def __init__(
        self,
        out: TextIO,
        err: TextIO,
        *,
        quiet: bool,
        progress: bool | None,
        verbose: bool = False,
    ) -> None:
        self.out, self.err, self.quiet, self.verbose = out, err, quiet, verbose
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

    def warning(self, text: str) -> None:
        # Shown even when quiet: a warning is a likely mistake (a schema that is not read).
        self._write(f"warning: {text}", self.err)

    def detail(self, text: str) -> None:
        if self.verbose:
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


# Options that ask for opposite things: a usage error, rather than one of them silently winning.
CONFLICTS = [
    ("--check", "--force", "--check writes nothing, --force rewrites every module"),
    ("--diff", "--force", "--diff writes nothing, --force rewrites every module"),
    ("--check", "--watch", "--check writes nothing, --watch regenerates on every change"),
    ("--diff", "--watch", "--diff writes nothing, --watch regenerates on every change"),
    ("--force", "--watch", "--watch regenerates what changed, --force every module"),
    ("--quiet", "--verbose", "--quiet prints less, --verbose more"),
    ("--quiet", "--diff", "--quiet prints no diff"),
    ("--quiet", "--progress", "--quiet shows no progress bar"),
]


class _Parser(argparse.ArgumentParser):
    """A parser whose help reads where the README is, and the number of cores, only when it is
    printed: finding them loads what a run may not need (the package's metadata, the workers)."""

    def format_help(self) -> str:
        text = super().format_help()
        if _README in text:
            text = text.replace(_README, _readme())
        if _CORES in text:
            from velkor_models.generation.workers import default_jobs

            text = text.replace(_CORES, str(default_jobs()))
        return text


class _Version(argparse.Action):
    """--version, read from the package's metadata when it is asked for."""

    def __init__(self, option_strings: list[str], dest: str = argparse.SUPPRESS) -> None:
        super().__init__(
            option_strings,
            dest,
            nargs=0,
            default=argparse.SUPPRESS,
            help="show program's version number and exit",
        )

    def __call__(self, parser: argparse.ArgumentParser, *args: Any) -> None:
        import importlib.metadata

        print(f"{parser.prog} {importlib.metadata.version('velkor_models')}")
        parser.exit()


# Stand in for what help texts read only when they are printed (see _Parser).
_README = "\x00README\x00"
_CORES = "\x00CORES\x00"


def build_parser() -> argparse.ArgumentParser:
    readme = _README
    parser = _Parser(
        prog=PROG,
        description="Generate pydantic model modules from an application directory.",
        epilog=f"Run '{PROG} generate --help' for its options; the README explains the rest: "
        f"{readme}",
    )
    parser.add_argument("--version", action=_Version)
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    generate_command = commands.add_parser(
        "generate",
        help="generate the application's models into a package directory",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Generate a pydantic model module per class schema of APP_ROOT into DIR.",
        epilog=f"Options left out are taken from [tool.{settings.TABLE}] in the nearest "
        f"{settings.FILE_NAME}.\n"
        "The README describes the application's layout, the generated package, the settings\n"
        f"and the exit statuses: {readme}",
    )
    generate_command.add_argument(
        "app_root",
        metavar="APP_ROOT",
        type=Path,
        nargs="?",
        help="the application root directory (setting: app-root)",
    )
    generate_command.add_argument(
        "--out",
        "-o",
        metavar="DIR",
        type=Path,
        help="the package directory to write, created if missing (setting: out)",
    )
    generate_command.add_argument(
        "--package",
        metavar="NAME",
        help="the package's dotted name as custom code imports from it ('from NAME.money import "
        "Money' is made relative); the modules import each other relatively, so the package "
        "works under any name (default: the name of DIR; setting: package)",
    )
    generate_command.add_argument(
        "--force", "-f", action="store_true", help="regenerate every model, changed or not"
    )
    verify = generate_command.add_mutually_exclusive_group()
    verify.add_argument(
        "--verify",
        dest="verify",
        action="store_true",
        default=None,
        help="import the written package in a fresh interpreter, which runs the application's "
        "custom code (the default; setting: verify)",
    )
    verify.add_argument("--no-verify", dest="verify", action="store_false", help="skip that step")
    generate_command.add_argument(
        "--jobs",
        "-j",
        metavar="N",
        type=_positive,
        default=None,
        help="worker processes that render modules (default: the usable cores, "
        f"{_CORES} here; setting: jobs)",
    )
    generate_command.add_argument(
        "--formatter",
        choices=sorted(FORMATTER_TOOLS),
        default=None,
        help="what formats the modules: black and isort once per class (the default), or ruff "
        "over many modules at once (faster, from the 'ruff' extra; its text differs in a few "
        "constructs). Switching regenerates every module (setting: formatter)",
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
    generate_command.add_argument(
        "--watch",
        action="store_true",
        help="after the run, generate again whenever a file under APP_ROOT changes, "
        "until Ctrl-C",
    )
    progress = generate_command.add_mutually_exclusive_group()
    progress.add_argument(
        "--progress",
        dest="progress",
        action="store_true",
        default=None,
        help=f"always show a progress bar (default: on a terminal, from {PROGRESS_MIN_MODELS} "
        "models on)",
    )
    progress.add_argument(
        "--no-progress", dest="progress", action="store_false", help="never show a progress bar"
    )
    generate_command.add_argument(
        "--quiet",
        "-q",
        action="store_true",
        help="print only errors, warnings and the summary line",
    )
    generate_command.add_argument(
        "--verbose",
        "-v",
        action="store_true",
        help="also print the models left as they were, and where the settings came from",
    )
    schema_command = commands.add_parser(
        "schema",
        help="print the JSON Schema of the application's files, for editors",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Print the JSON Schema (draft 2020-12) of a kind of the application's files,\n"
        "made from the definitions that generation reads them with: every key, its type, its\n"
        "allowed values and what it means; unknown keys are refused.",
        epilog=f"The README shows how editors use it: {readme}",
    )
    schema_command.add_argument(
        "--kind",
        choices=SCHEMA_KINDS,
        default="model",
        help="model: a model's config/<model>/model.json (the default); options: an option-set "
        "file, options/*.json",
    )
    schema_command.add_argument(
        "--output",
        "-o",
        metavar="FILE",
        type=Path,
        help="write it to FILE instead (left alone when it holds the schema already)",
    )
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line and returns its exit status."""
    args = build_parser().parse_args(argv)
    if args.command == "schema":
        return _schema(args.kind, args.output)
    try:
        for first, second, reason in CONFLICTS:
            if getattr(args, first[2:]) is True and getattr(args, second[2:]) is True:
                raise UsageError(f"{first} and {second} do not go together: {reason}")
        found = settings.load(Path.cwd())
        for option, value in found.values.items():
            if getattr(args, option) is None:
                setattr(args, option, value)
        for option, flag, key in [("app_root", "APP_ROOT", "app-root"), ("out", "--out", "out")]:
            if getattr(args, option) is None:
                raise UsageError(
                    f"{flag} is missing: give it, or set {key} in [tool.{settings.TABLE}] of "
                    f"a {settings.FILE_NAME} in this directory or above"
                )
    except UsageError as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return EXIT_USAGE
    # Only a check that renders nothing works without the formatters.
    renders = not args.check or args.diff
    missing = [name for name in GENERATE_EXTRA if renders and not _installed(name)]
    if missing:
        print(
            f"{PROG}: error: generating models needs the 'generate' extra, which is not installed "
            f"(missing: {', '.join(missing)}): pip install 'velkor_models[generate]'",
            file=sys.stderr,
        )
        return EXIT_USAGE
    formatter = args.formatter or BLACK
    if renders and formatter == RUFF and not _installed("ruff"):
        print(
            f"{PROG}: error: --formatter ruff needs the 'ruff' extra, which is not installed: "
            "pip install 'velkor_models[generate,ruff]'",
            file=sys.stderr,
        )
        return EXIT_USAGE
    reporter = Reporter(
        sys.stdout, sys.stderr, quiet=args.quiet, progress=args.progress, verbose=args.verbose
    )
    if found.path is not None:
        reporter.detail(f"settings from {found.path}")
    verify = args.verify is not False
    try:
        package = _package_name(args.out, args.package)
        if args.check or args.diff:
            checked = check(
                args.app_root,
                args.out,
                package=package,
                diff=args.diff,
                jobs=args.jobs,
                formatter=formatter,
                reporter=reporter,
            )
            return _finish(checked.line, checked.interrupted, checked.failed or checked.out_of_date)
        from velkor_models.generation import watch
        from velkor_models.generation.run import generate
        from velkor_models.generation.workers import default_jobs

        jobs = args.jobs if args.jobs is not None else default_jobs()

        def run() -> Summary:
            return generate(
                args.app_root,
                args.out,
                package=package,
                force=args.force,
                verify=verify,
                jobs=jobs,
                formatter=formatter,
                reporter=reporter,
            )

        if not args.watch:
            summary = run()
            return _finish(summary.line, summary.interrupted, bool(summary.failed))

        def run_and_report() -> int | None:
            summary = run()
            _finish(summary.line, summary.interrupted, bool(summary.failed))
            return summary.interrupted

        stopped = watch.watch(args.app_root, [args.out], run_and_report, reporter)
    except UsageError as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return EXIT_USAGE
    reporter.info(f"stopped watching {args.app_root}")
    return EXIT_SIGNAL_BASE + stopped


def _schema(kind: str, output: Path | None) -> int:
    """Prints the format's JSON Schema of ``kind``, or writes it to ``output``."""
    from velkor_models.generation.format_schema import format_schema_text, write_format_schema

    if output is None:
        sys.stdout.write(format_schema_text(kind))
        return EXIT_OK
    try:
        written = write_format_schema(output, kind)
    except (OSError, ValueError) as exc:
        reason = exc.strerror if isinstance(exc, OSError) and exc.strerror else str(exc)
        print(f"{PROG}: error: cannot write {output}: {reason}", file=sys.stderr)
        return EXIT_FAILED
    print(f"wrote {output}" if written else f"{output} is current")
    return EXIT_OK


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


def _readme() -> str:
    """Where the README is read: the documentation's address in the package's metadata."""
    import importlib.metadata

    with contextlib.suppress(importlib.metadata.PackageNotFoundError):
        for entry in importlib.metadata.metadata("velkor_models").get_all("Project-URL") or []:
            label, _, address = entry.partition(",")
            if label.strip() == "Documentation":
                return str(address).strip()
    return "README.md in the source distribution"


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
