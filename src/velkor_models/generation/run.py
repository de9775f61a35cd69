"""One generation run: read, plan, render, write, verify.

A module is rendered only when the inputs digest recorded in its file differs from the planned
one. A failure anywhere is reported with the file it came from and fails the models that depend
on it; everything else is still written.

The package imports at every instant, whenever the run is stopped (a kill included): before a
module is replaced, ``__init__.py`` lists only the models that the run leaves alone; once the
modules are written (also when the run is interrupted) it lists exactly the models whose modules
are current; only then are orphans deleted. A run that verifies marks the package before it first
writes and clears the mark once the check is done, so a run stopped in between leaves the check to
the next one.
"""

from __future__ import annotations

import collections
import concurrent.futures
import contextlib
import re
import signal
from concurrent.futures import ThreadPoolExecutor
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Protocol

from velkor_models.generation import UsageError
from velkor_models.generation.formatters import BLACK
from velkor_models.generation.plan import CYCLE_MODULE_PREFIX, INIT_MODULE, STATIC_MODULE
from velkor_models.generation.plan import ModulePlan, Plan, plan_models
from velkor_models.generation.plan import spread_failure
from velkor_models.generation.read import CONFIG_DIR_NAME, Application, read_application
from velkor_models.generation.render import RenderFailure, describe, reexport_inputs, render_init
from velkor_models.generation.render import render_static
from velkor_models.generation.state import forget as forget_state
from velkor_models.generation.state import record as record_state
from velkor_models.generation.verify import Verifier
from velkor_models.generation.workers import Renderer, renderer
from velkor_models.generation.write import generated_files, intact, read_generated
from velkor_models.generation.write import recorded_inputs
from velkor_models.generation.write import clear_unverified, is_unverified, mark_unverified
from velkor_models.generation.write import remove_generated, remove_stale_temporaries
from velkor_models.generation.write import Terminated, interrupt, signals_held, sync_directory
from velkor_models.generation.write import write_atomic, write_if_changed
from velkor_models.generation.write import Staged, commit_write, discard_write, stage_write


class Reporter(Protocol):
    def info(self, text: str) -> None: ...

    def warning(self, text: str) -> None: ...

    def detail(self, text: str) -> None:
        """What only a verbose run prints: the models left as they were, above all."""
        ...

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


@dataclass(frozen=True)
class Options:
    """How a run works; of it only the formatter changes what it writes."""

    force: bool = False  # render every module, current or not
    verify: bool = True  # import the written package in a fresh interpreter
    jobs: int = 1  # processes that render
    formatter: str = BLACK  # what formats the texts (recorded in each module's inputs)


def generate(
    app_root: Path,
    out_dir: Path,
    *,
    package: str,
    force: bool = False,
    verify: bool = True,
    jobs: int = 1,
    formatter: str = BLACK,
    reporter: Reporter,
) -> Summary:
    """Generates the models of ``app_root`` into ``out_dir``; see the module docstring."""
    options = Options(force=force, verify=verify, jobs=jobs, formatter=formatter)
    check_roots(app_root)
    summary = Summary()
    with signals_as_exceptions(summary):
        _run(app_root, out_dir, package, options, reporter, summary)
    return summary


def check_roots(app_root: Path) -> None:
    """Refuses an application root without its schema folder (UsageError)."""
    if not app_root.is_dir():
        raise UsageError(f"application root {str(app_root)!r} is not a directory")
    config_dir = app_root / CONFIG_DIR_NAME
    if not config_dir.is_dir():
        raise UsageError(f"{str(config_dir)!r} is not a directory: the class schemas go there")


class _Interruptible(Protocol):
    interrupted: int | None


@contextlib.contextmanager
def signals_as_exceptions(summary: _Interruptible) -> Iterator[None]:
    """Stops the block on Ctrl-C or SIGTERM, and records which signal stopped it."""
    previous: dict[signal.Signals, Any] = {}
    try:
        for stopper in (signal.SIGINT, signal.SIGTERM):
            previous[stopper] = signal.signal(stopper, interrupt)
    except ValueError:  # not the main thread: signals stay as they are
        pass
    try:
        yield
    except KeyboardInterrupt:
        summary.interrupted = signal.SIGINT
    except Terminated:
        summary.interrupted = signal.SIGTERM
    finally:
        for stopper, handler in previous.items():
            signal.signal(stopper, handler)


def _run(
    app_root: Path,
    out_dir: Path,
    package: str,
    options: Options,
    reporter: Reporter,
    summary: Summary,
) -> None:
    app = read_application(app_root)
    for path in app.skipped:
        summary.skipped.append(str(path))
        reporter.info(f"skipped {path}: not a schema file")
    for warning in app.warnings:
        reporter.warning(warning)
    plan = plan_models(app, package, options.formatter)
    for problem in [*app.problems, *plan.failed]:
        summary.failed.append(problem.what)
        reporter.error(problem.message)

    try:
        out_dir.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise UsageError(f"cannot create the output directory {str(out_dir)!r}: {exc}") from exc
    remove_stale_temporaries(out_dir)

    # What to do with each module, decided before any is written: no module writes another's file.
    states = {module.name: _state(module, plan, out_dir, options.force) for module in plan.modules}
    to_render = [module for module in plan.modules if states[module.name] is _RENDER]
    current: dict[str, str] = {}  # model name -> module, for the models whose modules are current
    planned = {name: model.module for name, model in plan.models.items()}
    verifier = None
    if options.verify:
        verifier = Verifier(
            package, out_dir, planned, deferred=deferred_models(plan), owners=_owners(plan)
        )
    # A run that stopped between writing and checking left its mark: this one checks the package.
    unchecked = verifier is not None and is_unverified(out_dir)
    marked = unchecked

    def before_write() -> None:
        nonlocal marked
        if verifier is not None and not marked:
            mark_unverified(out_dir)
            marked = True

    writes = _Writes(out_dir, verifier, before_write, reporter, summary, current)
    finished = False
    index_written = False
    try:
        try:
            if to_render:
                _narrow_index(plan, states, out_dir, before_write, reporter, summary)
            if verifier is not None and to_render:
                verifier.start()
            with (
                renderer(to_render, plan, app_root, out_dir, options.jobs) as render,
                reporter.progress(len(plan.models)) as advance,
                writes,
            ):
                for module in plan.modules:
                    _module(module, states[module.name], render, plan, writes)
                    for _ in module.members:
                        advance()
                writes.commit(wait=True)
            finished = True
        finally:
            # Also on an interruption: the package then lists what is complete.
            wrote = writes.wrote
            with signals_held():
                if wrote:
                    sync_directory(out_dir)  # the modules' renames, once for all of them
                if len(current) < len(plan.models):
                    _add_current_unvisited(plan, out_dir, current)
                # The index before the deletions: it never lists a module that is gone, even
                # for the moment between two steps; and nothing is deleted while the index that
                # leaves it out could not be written.
                package_wrote, index_written = _write_package_files(
                    app_root, out_dir, package, current, plan, before_write, reporter, summary
                )
                wrote |= package_wrote
                if finished and index_written:
                    _remove_orphans(plan, app, out_dir, reporter, summary)
        # Checked against an index that lists this run's models, or not at all: the mark stays.
        if verifier is not None and index_written and (wrote or unchecked):
            if _verify(verifier, plan, out_dir, current, reporter, summary) and marked:
                clear_unverified(out_dir)
        # Fully current: a check of the same inputs and files needs to hash them, nothing more.
        if finished and index_written and not (summary.failed or summary.skipped or app.warnings):
            record_state(app_root, out_dir, package, options.formatter)
        else:
            forget_state(out_dir)
    finally:
        if verifier is not None:
            verifier.close()


# A module's state before the run writes: current, to render, or the error that stops it.
_CURRENT = "current"
_RENDER = "render"
_State = str | Exception


def _state(module: ModulePlan, plan: Plan, out_dir: Path, force: bool) -> _State:
    if any(member.name not in plan.models for member in module.members):
        return _CURRENT  # failed with a model it depends on: never visited
    try:
        return _CURRENT if not force and is_current(module, plan, out_dir) else _RENDER
    except Exception as exc:  # noqa: BLE001 - reported when the run reaches the module
        return exc


def _narrow_index(
    plan: Plan,
    states: dict[str, _State],
    out_dir: Path,
    before_write: Callable[[], None],
    reporter: Reporter,
    summary: Summary,
) -> None:
    """Before any module changes, leaves in the index only the models whose modules, and the
    modules those import, the run will not rewrite: a module that is about to be replaced may stop
    defining a name that another listed module imports (a model renamed in its module, a member
    leaving a shared module). The full index comes once the modules are written."""
    untouched: dict[str, str] = {}
    for module in plan.modules:  # each after the modules it imports
        names = {member.name for member in module.members}
        if (
            states[module.name] is _CURRENT
            and names <= plan.models.keys()
            and all(dep in untouched for m in module.members for dep in m.depends - names)
        ):
            untouched.update((member.name, member.module) for member in module.members)
    target = out_dir / f"{INIT_MODULE}.py"
    try:
        with signals_held():
            text = render_init(untouched, deferred_models(plan))
            if read_generated(target) != text:
                before_write()
                write_atomic(target, text)
    except Exception as exc:  # noqa: BLE001 - then no module is replaced either
        summary.failed.append(INIT_MODULE)
        reporter.error(f"{target}: {describe(exc)}")
        reason = ValueError("not written, since the index could not be written first")
        for name, state in states.items():
            if state is _RENDER:
                states[name] = reason


def _module(
    module: ModulePlan, state: _State, render: Renderer, plan: Plan, writes: _Writes
) -> None:
    """Renders one module unless it is current, and hands its texts to ``writes``."""
    names = [member.name for member in module.members]
    if any(name not in plan.models for name in names):
        return  # failed with a model it depends on
    first = module.members[0]
    try:
        if isinstance(state, Exception):
            raise state
        if state is _CURRENT:
            writes.unchanged(module)
            return
        texts = render.render(module)
        if isinstance(texts, RenderFailure):
            writes.fail(module, f"{first.source}: {first.name}: {texts.message}", plan)
            return
        for stem in texts:  # refuses a file this command did not write
            read_generated(writes.out_dir / f"{stem}.py")
        writes.add(module, texts, plan)
    except Exception as exc:  # noqa: BLE001 - one module's failure must not stop the others
        writes.fail(module, f"{first.source}: {first.name}: {describe(exc)}", plan)


class _Writes:
    """The modules' files, written as they come and flushed to disk side by side by a pool of
    threads, then renamed over their targets in plan order, each module's files at once.

    Renaming a module's files and counting them is one step: Ctrl-C comes before or after it, so
    the summary, the messages and the package's index agree on what was finished. Messages come in
    plan order: a module's are printed once every module before it is done. Files not yet renamed
    when the run stops are removed.
    """

    # Threads that flush files side by side: enough for the disk's journal to commit many at once.
    THREADS = 8

    def __init__(
        self,
        out_dir: Path,
        verifier: Verifier | None,
        before_write: Callable[[], None],
        reporter: Reporter,
        summary: Summary,
        current: dict[str, str],
    ) -> None:
        self.out_dir = out_dir
        self.wrote = False
        self._verifier = verifier
        self._before_write = before_write
        self._reporter = reporter
        self._summary = summary
        self._current = current
        self._pool: ThreadPoolExecutor | None = None
        self._pending: collections.deque[tuple[ModulePlan, list[Staged], Plan]] = (
            collections.deque()
        )

    def __enter__(self) -> _Writes:
        return self

    def __exit__(self, *exc_info: object) -> None:
        # Whatever did not become a module (an interruption, an error) is removed.
        while self._pending:
            for staged in self._pending.popleft()[1]:
                discard_write(staged)
        if self._pool is not None:
            self._pool.shutdown(wait=True)

    def add(self, module: ModulePlan, texts: dict[str, str], plan: Plan) -> None:
        """Starts writing a module's files (the shared module first: a re-export never points at
        a module that is not there) and renames those of the modules before it that are done."""
        if self._pool is None:
            self._pool = ThreadPoolExecutor(self.THREADS, thread_name_prefix="velkor-models-write")
        staged: list[Staged] = []
        # Held, so that a staged file is always where __exit__ finds it.
        with signals_held():
            try:
                self._before_write()
                for stem, text in texts.items():
                    target = self.out_dir / f"{stem}.py"
                    if read_generated(target) != text:
                        staged.append(stage_write(target, text, self._pool))
            except BaseException:
                for item in staged:
                    discard_write(item)
                raise
            self._pending.append((module, staged, plan))
        self.commit(wait=False)

    def unchanged(self, module: ModulePlan) -> None:
        self.commit(wait=True)
        names = [member.name for member in module.members]
        self._summary.unchanged.extend(names)
        for member in module.members:
            self._current[member.name] = member.module
            self._reporter.detail(f"unchanged {member.name} ({member.module}.py): inputs match")

    def fail(self, module: ModulePlan, message: str, plan: Plan) -> None:
        self.commit(wait=True)
        names = [member.name for member in module.members]
        fail_models(names, message, plan, self._reporter, self._summary.failed)

    def commit(self, *, wait: bool) -> None:
        """Renames the files of the modules that are on disk, in plan order: all of them
        (``wait``), or as far as the first that is not yet."""
        while self._pending:
            module, staged, plan = self._pending[0]
            if not wait and not all(item.written.done() for item in staged):
                return
            concurrent.futures.wait([item.written for item in staged])  # here Ctrl-C may stop it
            first = module.members[0]
            try:
                with signals_held():
                    self._pending.popleft()
                    try:
                        for index, item in enumerate(staged):
                            commit_write(item)
                            self.wrote = True
                    except BaseException:
                        for item in staged[index + 1 :]:
                            discard_write(item)
                        raise
                    for member in module.members:
                        self._summary.generated.append(member.name)
                        self._current[member.name] = member.module
                        shared = f", in {module.name}.py" if module.shared else ""
                        where = self.out_dir / f"{member.module}.py{shared}"
                        self._reporter.info(f"generated {member.name} -> {where}")
            except Exception as exc:  # noqa: BLE001 - one module's failure must not stop the others
                names = [member.name for member in module.members]
                message = f"{first.source}: {first.name}: {describe(exc)}"
                fail_models(names, message, plan, self._reporter, self._summary.failed)
                continue
            if self._verifier is not None:
                # A cycle's shared module first: its members' modules only give its classes.
                shared_module = [module.name] if module.shared else []
                self._verifier.written(shared_module + [m.module for m in module.members])


def deferred_models(plan: Plan) -> set[str]:
    """The models of ``plan`` that are built on first use."""
    return {name for name, model in plan.models.items() if model.deferred}


def _owners(plan: Plan) -> dict[str, list[str]]:
    """Each module of ``plan`` -> the models it defines or gives."""
    owners: dict[str, list[str]] = {}
    for module in plan.modules:
        owners[module.name] = [member.name for member in module.members]
        for member in module.members:
            owners.setdefault(member.module, []).append(member.name)
    return owners


def fail_models(
    names: list[str], message: str, plan: Plan, reporter: Reporter, failed: list[str]
) -> None:
    """Reports the models ``names`` failed, with every model that needs them, and drops them all
    from the plan."""
    reporter.error(message)
    for name in names:
        failed.append(name)
        del plan.models[name]
    for name in names:
        for dependent, reason in spread_failure(name, plan.dependents, set(plan.models)):
            other = plan.models.pop(dependent)
            failed.append(dependent)
            reporter.error(f"{other.source}: {dependent}: {reason}")


def is_current(module: ModulePlan, plan: Plan, out_dir: Path) -> bool:
    """Whether the files of ``module`` record the inputs planned for them and still hold the text
    they were written with: nothing to render."""
    text = read_generated(out_dir / f"{module.name}.py")
    if text is None or recorded_inputs(text) != module.inputs or not intact(text):
        return False
    if module.shared:
        for member in module.members:
            stub = read_generated(out_dir / f"{member.module}.py")
            if stub is None or recorded_inputs(stub) != reexport_inputs(member, module, plan):
                return False
            if not intact(stub):
                return False
    return True


def _add_current_unvisited(plan: Plan, out_dir: Path, current: dict[str, str]) -> None:
    """Adds the models of modules not reached by this run whose files are current all the same."""
    for module in plan.modules:
        members = module.members
        names = {m.name for m in members}
        if all(name in plan.models and name not in current for name in names):
            with contextlib.suppress(Exception):
                if is_current(module, plan, out_dir) and all(
                    dep in current for m in members for dep in m.depends - names
                ):
                    current.update((m.name, m.module) for m in members)


def expected_files(plan: Plan) -> set[str]:
    """The modules a run over ``plan`` keeps: its own, and those of the models that failed.

    A model that fails keeps its module from an earlier run (the package's index leaves it out),
    and with it the module of its cycle that its module re-exports from.
    """
    stems = {INIT_MODULE, STATIC_MODULE}
    for module in plan.modules:
        stems.add(module.name)
        stems.update(member.module for member in module.members)
    failed = set(plan.names.modules) - set(plan.models)  # in the plan, or later in the run
    return stems | {plan.names.get_module(name) for name in failed}


def orphans(plan: Plan, app: Application, out_dir: Path) -> list[Path]:
    """Generated modules in ``out_dir`` that no model of ``plan`` accounts for.

    None while a schema file cannot be read: the models it defines are unknown, not gone.
    """
    schemas_dir = str(app.root / CONFIG_DIR_NAME)
    if any(problem.what.startswith(schemas_dir) for problem in app.problems):
        return []
    kept = expected_files(plan)
    # A re-export imports relatively; one written before imports by the package's name.
    shared = re.compile(
        rf"^from (?:{re.escape(plan.package)})?\.({CYCLE_MODULE_PREFIX}\w+) import ", re.M
    )
    for stem in list(kept - {module.name for module in plan.modules}):
        with contextlib.suppress(OSError, ValueError):
            kept.update(shared.findall(read_generated(out_dir / f"{stem}.py") or ""))
    return [path for path in generated_files(out_dir) if path.stem not in kept]


def _remove_orphans(
    plan: Plan, app: Application, out_dir: Path, reporter: Reporter, summary: Summary
) -> None:
    removed = False
    for path in orphans(plan, app, out_dir):
        try:
            remove_generated(path, sync_dir=False)
        except Exception as exc:  # noqa: BLE001 - reported, the run goes on
            summary.failed.append(str(path))
            reporter.error(
                f"{path}: cannot remove this module of a model that is gone: {describe(exc)}"
            )
            continue
        removed = True
        reporter.info(f"removed {path}: no model of the application generates it")
    if removed:
        sync_directory(out_dir)


def _write_package_files(
    app_root: Path,
    out_dir: Path,
    package: str,
    current: dict[str, str],
    plan: Plan,
    before_write: Callable[[], None],
    reporter: Reporter,
    summary: Summary,
) -> tuple[bool, bool]:
    """Writes the index and the static files' module where they changed; returns whether it
    wrote, and whether the index lists ``current``."""
    wrote = index_written = False
    renders: dict[str, Callable[[], str]] = {
        INIT_MODULE: lambda: render_init(current, deferred_models(plan)),
        STATIC_MODULE: lambda: render_static(app_root),
    }
    for module, render in renders.items():
        target = out_dir / f"{module}.py"
        try:
            text = render()
            if read_generated(target) != text:
                before_write()
                write_atomic(target, text)
                wrote = True
        except Exception as exc:  # noqa: BLE001 - reported, the run goes on
            summary.failed.append(module)
            reporter.error(f"{target}: {describe(exc)}")
            continue
        index_written |= module == INIT_MODULE
    return wrote, index_written


# How many of the other models that fail for one reason the message names.
_SHOWN = 5


def _verify(
    verifier: Verifier,
    plan: Plan,
    out_dir: Path,
    current: dict[str, str],
    reporter: Reporter,
    summary: Summary,
) -> bool:
    """Imports what was written in a fresh interpreter; a broken model leaves the index.

    Returns whether the index says what the check found.
    """
    samples = {name: plan.sample(name) for name in sorted(current) if name in plan.ranks}
    problems = verifier.check(current, samples)
    broken: set[str] = set()
    for problem in problems:
        if problem.model is None:
            reporter.error(f"{out_dir}: {problem.message}")
            summary.failed.append(str(out_dir))
            continue
        model = plan.models.get(problem.model)
        source = f"{model.source}: " if model is not None else ""
        with_it = ""
        if problem.also:  # reported once, for all the models that fail for that reason
            shown = ", ".join(problem.also[:_SHOWN])
            more = len(problem.also) - _SHOWN
            with_it = f" (and so do {shown}{f' and {more} more' if more > 0 else ''})"
        reporter.error(
            f"{source}{problem.model}: the written module does not work: {problem.message}"
            f"{with_it}"
        )
        broken.add(problem.model)
        broken.update(problem.also)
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
        target = out_dir / f"{INIT_MODULE}.py"
        try:
            with signals_held():
                write_if_changed(target, render_init(current, deferred_models(plan)))
        except Exception as exc:  # noqa: BLE001 - reported; the next run checks again
            summary.failed.append(INIT_MODULE)
            reporter.error(f"{target}: {describe(exc)}")
            return False
    return True
