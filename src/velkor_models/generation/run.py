"""One generation run: read, plan, render, write, verify.

A module is rendered only when the inputs digest recorded in its file differs from the planned
one. A failure anywhere is reported with the file it came from and fails the models that depend
on it; everything else is still written. ``__init__.py`` is written last, and also when the run
is interrupted, listing exactly the models whose modules are current, so the package always
imports.
"""

from __future__ import annotations

import contextlib
import signal
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Protocol

from velkor_models.generation.plan import INIT_MODULE, STATIC_MODULE, ModulePlan, Plan, plan_models
from velkor_models.generation.plan import spread_failure
from velkor_models.generation.read import CONFIG_DIR_NAME, read_application
from velkor_models.generation.render import reexport_inputs, render_init, render_module
from velkor_models.generation.render import render_static
from velkor_models.generation.verify import Verifier
from velkor_models.generation.write import read_generated, recorded_inputs
from velkor_models.generation.write import remove_stale_temporaries, write_if_changed


class UsageError(Exception):
    """A problem with the command line or the application root; nothing was generated."""


class Terminated(BaseException):
    """SIGTERM arrived: the run stops like on Ctrl-C, with its own exit status."""


class Reporter(Protocol):
    def info(self, text: str) -> None: ...

    def error(self, text: str) -> None: ...

    def progress(self, total: int) -> contextlib.AbstractContextManager[Callable[[], None]]: ...


@dataclass
class Summary:
    """What a run did, counted per model (and per unreadable file)."""

    generated: list[str] = field(default_factory=list)
    unchanged: list[str] = field(default_factory=list)
    skipped: list[str] = field(default_factory=list)
    failed: list[str] = field(default_factory=list)
    # The signal that stopped the run early, if one did.
    interrupted: int | None = None

    @property
    def line(self) -> str:
        return (
            f"{len(self.generated)} generated, {len(self.unchanged)} unchanged, "
            f"{len(self.skipped)} skipped, {len(self.failed)} failed"
        )


def generate(
    app_root: Path,
    out_dir: Path,
    *,
    package: str,
    force: bool = False,
    verify: bool = True,
    reporter: Reporter,
) -> Summary:
    """Generates the models of ``app_root`` into ``out_dir``; see the module docstring."""
    if not app_root.is_dir():
        raise UsageError(f"application root {str(app_root)!r} is not a directory")
    config_dir = app_root / CONFIG_DIR_NAME
    if not config_dir.is_dir():
        raise UsageError(f"{str(config_dir)!r} is not a directory: the class schemas go there")
    summary = Summary()
    with _signals_as_exceptions():
        try:
            _run(app_root, out_dir, package, force, verify, reporter, summary)
        except KeyboardInterrupt:
            summary.interrupted = signal.SIGINT
        except Terminated:
            summary.interrupted = signal.SIGTERM
    return summary


@contextlib.contextmanager
def _signals_as_exceptions() -> Iterator[None]:
    def terminate(signum: int, frame: object) -> None:
        raise Terminated

    try:
        previous = signal.signal(signal.SIGTERM, terminate)
    except ValueError:  # not the main thread: signals stay as they are
        yield
        return
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


@contextlib.contextmanager
def _signals_held() -> Iterator[None]:
    """Holds Ctrl-C and SIGTERM back while the package's index is written."""
    held = {signal.SIGINT, signal.SIGTERM}
    try:
        previous = signal.pthread_sigmask(signal.SIG_BLOCK, held)
    except (AttributeError, ValueError, OSError):
        yield
        return
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def _run(
    app_root: Path,
    out_dir: Path,
    package: str,
    force: bool,
    verify: bool,
    reporter: Reporter,
    summary: Summary,
) -> None:
    app = read_application(app_root)
    for path in app.skipped:
        summary.skipped.append(str(path))
        reporter.info(f"skipped {path}: not a schema file")
    plan = plan_models(app, package)
    for problem in [*app.problems, *plan.failed]:
        summary.failed.append(problem.what)
        reporter.error(problem.message)

    try:
        out_dir.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise UsageError(f"cannot create the output directory {str(out_dir)!r}: {exc}") from exc
    remove_stale_temporaries(out_dir)

    current: dict[str, str] = {}  # model name -> module, for the models whose modules are current
    verifier = Verifier() if verify else None
    wrote = False
    try:
        try:
            with reporter.progress(len(plan.models)) as advance:
                for module in plan.modules:
                    wrote |= _module(
                        module, plan, app_root, out_dir, force, verifier, reporter, summary, current
                    )
                    for _ in module.members:
                        advance()
        finally:
            # Also on an interruption: the package then lists what is complete.
            with _signals_held():
                if len(current) < len(plan.models):
                    _add_current_unvisited(plan, out_dir, current)
                wrote |= _write_package_files(
                    app_root, out_dir, package, current, reporter, summary
                )
        if verifier is not None and wrote:
            _verify(verifier, plan, out_dir, current, reporter, summary)
    finally:
        if verifier is not None:
            verifier.close()


def _module(
    module: ModulePlan,
    plan: Plan,
    app_root: Path,
    out_dir: Path,
    force: bool,
    verifier: Verifier | None,
    reporter: Reporter,
    summary: Summary,
    current: dict[str, str],
) -> bool:
    """Renders and writes one module unless it is current; True when it wrote."""
    names = [member.name for member in module.members]
    if any(name not in plan.models for name in names):
        return False  # failed with a model it depends on
    first = module.members[0]
    try:
        if not force and _is_current(module, plan, out_dir):
            summary.unchanged.extend(names)
            for member in module.members:
                current[member.name] = member.module
                reporter.info(f"unchanged {member.name} ({member.module}.py): inputs match")
            return False
        if verifier is not None:
            verifier.start()
        texts = render_module(module, plan, app_root)
        for stem, text in texts.items():
            compile(text, str(out_dir / f"{stem}.py"), "exec")  # never write what cannot load
            read_generated(out_dir / f"{stem}.py")  # refuses a file this command did not write
        # The shared module first: a re-export never points at a module that is not there.
        for stem, text in texts.items():
            write_if_changed(out_dir / f"{stem}.py", text)
    except Exception as exc:  # noqa: BLE001 - one module's failure must not stop the others
        _fail(names, f"{first.source}: {first.name}: {_describe(exc)}", plan, reporter, summary)
        return False
    for member in module.members:
        summary.generated.append(member.name)
        current[member.name] = member.module
        where = f"{member.module}.py" + (f", in {module.name}.py" if module.shared else "")
        reporter.info(f"generated {member.name} -> {out_dir / where}")
    return True


def _fail(names: list[str], message: str, plan: Plan, reporter: Reporter, summary: Summary) -> None:
    reporter.error(message)
    for name in names:
        summary.failed.append(name)
        del plan.models[name]
    for name in names:
        for dependent, reason in spread_failure(name, plan.dependents, set(plan.models)):
            other = plan.models.pop(dependent)
            summary.failed.append(dependent)
            reporter.error(f"{other.source}: {dependent}: {reason}")


def _is_current(module: ModulePlan, plan: Plan, out_dir: Path) -> bool:
    text = read_generated(out_dir / f"{module.name}.py")
    if text is None or recorded_inputs(text) != module.inputs:
        return False
    if module.shared:
        for member in module.members:
            stub = read_generated(out_dir / f"{member.module}.py")
            if stub is None or recorded_inputs(stub) != reexport_inputs(member, module, plan):
                return False
    return True


def _add_current_unvisited(plan: Plan, out_dir: Path, current: dict[str, str]) -> None:
    """Adds the models of modules not reached by this run whose files are current all the same."""
    for module in plan.modules:
        members = module.members
        names = {m.name for m in members}
        if all(name in plan.models and name not in current for name in names):
            with contextlib.suppress(Exception):
                if _is_current(module, plan, out_dir) and all(
                    dep in current for m in members for dep in m.depends - names
                ):
                    current.update((m.name, m.module) for m in members)


def _write_package_files(
    app_root: Path,
    out_dir: Path,
    package: str,
    current: dict[str, str],
    reporter: Reporter,
    summary: Summary,
) -> bool:
    wrote = False
    renders: dict[str, Callable[[], str]] = {
        INIT_MODULE: lambda: render_init(package, current),
        STATIC_MODULE: lambda: render_static(app_root),
    }
    for module, render in renders.items():
        target = out_dir / f"{module}.py"
        try:
            wrote |= write_if_changed(target, render())
        except Exception as exc:  # noqa: BLE001 - reported, the run goes on
            summary.failed.append(module)
            reporter.error(f"{target}: {_describe(exc)}")
    return wrote


def _verify(
    verifier: Verifier,
    plan: Plan,
    out_dir: Path,
    current: dict[str, str],
    reporter: Reporter,
    summary: Summary,
) -> None:
    """Imports what was written in a fresh interpreter; a broken model leaves the index."""
    problems = verifier.check(plan.package, out_dir, current)
    broken: set[str] = set()
    for problem in problems:
        if problem.model is None:
            reporter.error(f"{out_dir}: {problem.message}")
            summary.failed.append(str(out_dir))
            continue
        model = plan.models.get(problem.model)
        source = f"{model.source}: " if model is not None else ""
        reporter.error(
            f"{source}{problem.model}: the written module does not work: {problem.message}"
        )
        broken.add(problem.model)
    for name in sorted(broken):
        for dependent, _ in spread_failure(name, plan.dependents, set(current)):
            broken.add(dependent)
    if broken:
        for name in sorted(broken):
            current.pop(name, None)
            for bucket in (summary.generated, summary.unchanged):
                if name in bucket:
                    bucket.remove(name)
            summary.failed.append(name)
        with _signals_held():
            write_if_changed(out_dir / f"{INIT_MODULE}.py", render_init(plan.package, current))


def _describe(exc: BaseException) -> str:
    if isinstance(exc, (ValueError, OSError)):
        return str(exc)
    return f"{type(exc).__name__}: {exc}"
