"""Checks a generated package against its application without writing anything: which files a run
would change, create or remove.

A module whose files record the planned inputs, and whose text still matches the digest sealed in
it, is current without being rendered, so checking an unchanged application formats nothing; a
module that is not current would be rewritten, since its recorded inputs are part of its text,
and one whose inputs match but whose text does not was edited by hand. ``__init__.py`` and
``static_files.py`` cost no formatting and are rendered and compared. Asked for a diff (or with
``force``), the modules that are not known to be current are rendered and compared text for text.
"""

from __future__ import annotations

import difflib
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING

from velkor_models.generation.formatters import BLACK
from velkor_models.generation.state import current_files
from velkor_models.generation.write import intact, read_generated, recorded_inputs

if TYPE_CHECKING:
    from velkor_models.generation.plan import ModulePlan, Plan
    from velkor_models.generation.run import Reporter


@dataclass
class CheckSummary:
    """What a run would do to the package's files, and what failed (models, unreadable files)."""

    current: list[Path] = field(default_factory=list)
    changed: list[Path] = field(default_factory=list)
    edited: list[Path] = field(default_factory=list)  # inputs current, text edited by hand
    missing: list[Path] = field(default_factory=list)
    orphaned: list[Path] = field(default_factory=list)
    failed: list[str] = field(default_factory=list)
    skipped: list[str] = field(default_factory=list)
    interrupted: int | None = None

    @property
    def out_of_date(self) -> bool:
        return bool(self.changed or self.edited or self.missing or self.orphaned)

    @property
    def line(self) -> str:
        return (
            f"{len(self.current)} current, {len(self.changed)} changed, "
            f"{len(self.edited)} edited, {len(self.missing)} missing, "
            f"{len(self.orphaned)} orphaned, "
            f"{len(self.failed)} failed"
        )


def check(
    app_root: Path,
    out_dir: Path,
    *,
    package: str,
    diff: bool = False,
    force: bool = False,
    jobs: int | None = 1,
    formatter: str = BLACK,
    reporter: Reporter,
) -> CheckSummary:
    """Compares ``out_dir`` with what generating ``app_root`` would write; see the module
    docstring. With ``diff``, every difference is also reported as a unified diff. ``jobs``:
    None for as many processes as there are cores."""
    if not force:
        # As the last complete run left it, from the same inputs: current, and nothing to load.
        files = current_files(app_root, out_dir, package, formatter)
        if files is not None:
            return CheckSummary(current=files)
    # Imported here: an unchanged package is known current without them.
    from velkor_models.generation.run import check_roots, signals_as_exceptions
    from velkor_models.generation.workers import default_jobs

    check_roots(app_root)
    if jobs is None:
        jobs = default_jobs()
    summary = CheckSummary()
    with signals_as_exceptions(summary):
        _check(app_root, out_dir, package, diff, force, jobs, formatter, reporter, summary)
    return summary


def _check(
    app_root: Path,
    out_dir: Path,
    package: str,
    diff: bool,
    force: bool,
    jobs: int,
    formatter: str,
    reporter: Reporter,
    summary: CheckSummary,
) -> None:
    from velkor_models.generation.plan import INIT_MODULE, STATIC_MODULE, plan_models
    from velkor_models.generation.read import read_application
    from velkor_models.generation.render import RenderFailure, describe, render_init
    from velkor_models.generation.render import render_static
    from velkor_models.generation.run import deferred_models, is_current, orphans
    from velkor_models.generation.workers import renderer

    app = read_application(app_root)
    summary.skipped.extend(str(path) for path in app.skipped)
    for warning in app.warnings:
        reporter.warning(warning)
    plan = plan_models(app, package, formatter)
    for problem in [*app.problems, *plan.failed]:
        summary.failed.append(problem.what)
        reporter.error(problem.message)

    unknown: list[ModulePlan] = []  # modules that must be rendered to be compared
    for module in plan.modules:
        if not _alive(module, plan):
            continue
        try:
            if not force and is_current(module, plan, out_dir):
                summary.current.extend(_files(module, out_dir))
            elif diff or force:
                unknown.append(module)
            else:
                statuses = [_compare_inputs(p, i) for p, i in _recorded(module, plan, out_dir)]
                for path, status in statuses:
                    getattr(summary, status).append(path)
        except ValueError as exc:  # a file this command did not write is in the way
            _fail(module, describe(exc), plan, reporter, summary)

    with renderer(unknown, plan, app_root, out_dir, jobs) as render:
        for module in unknown:
            if not _alive(module, plan):
                continue
            texts = render.render(module)
            if isinstance(texts, RenderFailure):
                _fail(module, texts.message, plan, reporter, summary)
                continue
            try:
                for stem in texts:
                    read_generated(
                        out_dir / f"{stem}.py"
                    )  # refuses what this command did not write
            except ValueError as exc:
                _fail(module, describe(exc), plan, reporter, summary)
                continue
            for stem, text in texts.items():
                _compare(out_dir / f"{stem}.py", text, diff, reporter, summary)

    models = {name: model.module for name, model in plan.models.items()}
    package_files: dict[str, Callable[[], str]] = {
        INIT_MODULE: lambda: render_init(models, deferred_models(plan)),
        STATIC_MODULE: lambda: render_static(app_root),
    }
    for stem, render_file in package_files.items():
        target = out_dir / f"{stem}.py"
        try:
            _compare(target, render_file(), diff, reporter, summary)
        except Exception as exc:  # noqa: BLE001 - reported, the check goes on
            summary.failed.append(str(target))
            reporter.error(f"{target}: {describe(exc)}")

    for path in orphans(plan, app, out_dir):
        summary.orphaned.append(path)
        if diff:
            _diff(path, read_generated(path) or "", None, reporter)

    for status, paths in [
        ("changed", summary.changed),
        ("edited", summary.edited),
        ("missing", summary.missing),
        ("orphaned", summary.orphaned),
    ]:
        for path in sorted(paths):
            reporter.info(f"{status} {path}")


def _files(module: ModulePlan, out_dir: Path) -> list[Path]:
    stems = [module.name, *(member.module for member in module.members if module.shared)]
    return [out_dir / f"{stem}.py" for stem in stems]


def _recorded(module: ModulePlan, plan: Plan, out_dir: Path) -> list[tuple[Path, str]]:
    """Each file of ``module`` with the inputs it would record."""
    from velkor_models.generation.render import reexport_inputs

    files = [(out_dir / f"{module.name}.py", module.inputs)]
    if module.shared:
        for member in module.members:
            files.append((out_dir / f"{member.module}.py", reexport_inputs(member, module, plan)))
    return files


def _compare_inputs(path: Path, inputs: str) -> tuple[Path, str]:
    """The file and the list of the summary it goes to."""
    text = read_generated(path)
    if text is None:
        return path, "missing"
    if recorded_inputs(text) != inputs:
        return path, "changed"
    return path, "current" if intact(text) else "edited"


def _compare(path: Path, text: str, diff: bool, reporter: Reporter, summary: CheckSummary) -> None:
    old = read_generated(path)
    if old == text:
        summary.current.append(path)
        return
    if old is None:
        summary.missing.append(path)
    elif recorded_inputs(text) is not None and recorded_inputs(old) == recorded_inputs(text):
        summary.edited.append(path)  # the same inputs: the difference is a hand edit
    else:
        summary.changed.append(path)
    if diff:
        _diff(path, old, text, reporter)


def _diff(path: Path, old: str | None, new: str | None, reporter: Reporter) -> None:
    lines = difflib.unified_diff(
        (old or "").splitlines(keepends=True),
        (new or "").splitlines(keepends=True),
        fromfile=str(path) if old is not None else "/dev/null",
        tofile=str(path) if new is not None else "/dev/null",
    )
    text = "".join(line if line.endswith("\n") else f"{line}\n" for line in lines)
    if text:
        reporter.info(text.rstrip("\n"))


def _alive(module: ModulePlan, plan: Plan) -> bool:
    return all(member.name in plan.models for member in module.members)


def _fail(
    module: ModulePlan, message: str, plan: Plan, reporter: Reporter, summary: CheckSummary
) -> None:
    from velkor_models.generation.run import fail_models

    first = module.members[0]
    names = [member.name for member in module.members]
    fail_models(names, f"{first.source}: {first.name}: {message}", plan, reporter, summary.failed)
