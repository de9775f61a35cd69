"""Renders modules, in this process or spread over worker processes, handing each module's texts
back in plan order.

Workers start once per run and render one module per task. Where it is safe (Linux, and this
process runs one thread) they are forked from this process once it has imported the generator, so
they start with it loaded; elsewhere they are fresh interpreters that import it once. The run asks
for the modules in plan order and gets them in that order, so its messages, its failures and what
it writes are those of a serial run. Ctrl-C is the run's to handle: the workers never see it, and
they are stopped when the run stops.
"""

from __future__ import annotations

import contextlib
import multiprocessing
import os
import signal
import sys
import threading
from collections.abc import Iterator
from concurrent.futures import Future, ProcessPoolExecutor
from pathlib import Path
from typing import Protocol

from velkor_models.generation.plan import BLACK, ModulePlan, Plan
from velkor_models.generation.render import RenderFailure, describe, formatters_cached
from velkor_models.generation.render import formatters_skipped, render_checked

# Workers are started only for more modules to render than this. Below it one process is as fast:
# a worker's start costs about as much as rendering a few modules, and the verify interpreter's
# start takes the second core at first. Measured by timing --jobs 1 against --jobs 2 (workers
# forced) on bench/bench_cli.py's applications of 3 to 64 models: level up to about 24 models,
# 0.85 from 32 on.
MIN_PARALLEL_MODULES = 12

Rendered = dict[str, str] | RenderFailure


class Renderer(Protocol):
    def render(self, module: ModulePlan) -> Rendered:
        """The texts of ``module``, which must be asked for in plan order."""
        ...


def default_jobs() -> int:
    """The number of cores this process may run on."""
    count = getattr(os, "process_cpu_count", None)  # Python 3.13 on
    if count is not None:
        found: int | None = count()
    elif hasattr(os, "sched_getaffinity"):
        found = len(os.sched_getaffinity(0))
    else:  # pragma: no cover - platforms without affinity masks
        found = os.cpu_count()
    return max(1, found or 1)


@contextlib.contextmanager
def renderer(
    modules: list[ModulePlan], plan: Plan, app_root: Path, out_dir: Path, jobs: int
) -> Iterator[Renderer]:
    """A renderer for ``modules`` (those the run will render, in plan order).

    With ``jobs`` above 1 and enough modules, the modules are handed to worker processes at once
    and rendered ahead of the run; the workers are stopped when the block ends, at once when it
    ends with an exception (Ctrl-C included).
    """
    if not modules:  # nothing to render: the forge and its formatters are not even imported
        yield _Serial(plan, app_root, out_dir)
        return
    if jobs <= 1 or len(modules) <= MIN_PARALLEL_MODULES:
        with (
            _formatters_of(plan.formatter),
            _formatted(_Serial(plan, app_root, out_dir), modules, plan, out_dir) as render,
        ):
            yield render
        return
    # Imported and bound before a fork, so that workers inherit them.
    with _formatters_of(plan.formatter):
        # This process renders too, between writing what the workers hand back.
        executor = ProcessPoolExecutor(
            max_workers=min(jobs - 1, len(modules)),
            mp_context=multiprocessing.get_context(start_method()),
            initializer=_start_worker,
            initargs=(plan.package, plan.names.model_dump(), app_root, out_dir, plan.formatter),
        )
        try:
            with _signals_blocked():  # the workers start now
                futures = [executor.submit(_render, module) for module in modules]
            parallel = _Parallel(_Serial(plan, app_root, out_dir), list(zip(modules, futures)))
            with _formatted(parallel, modules, plan, out_dir) as render:
                yield render
        except BaseException:
            _stop(executor)
            raise
        executor.shutdown(wait=True, cancel_futures=True)


def _formatters_of(formatter: str) -> contextlib.AbstractContextManager[None]:
    """The forge's formatters for a run: black and isort (built once per setting), or stand-ins
    that keep the printed texts for ruff to format afterwards."""
    return formatters_cached() if formatter == BLACK else formatters_skipped()


@contextlib.contextmanager
def _formatted(
    render: Renderer, modules: list[ModulePlan], plan: Plan, out_dir: Path
) -> Iterator[Renderer]:
    """``render`` as it is, or with ruff formatting its texts in batches."""
    if plan.formatter == BLACK:
        yield render
        return
    from velkor_models.generation.ruff_format import Batched

    batched = Batched(render, modules, out_dir)
    try:
        yield batched
    finally:
        batched.close()


def start_method() -> str:
    """How workers start: forked where that is safe, so that they need not import the generator
    again (about a third of a second of each worker's time); fresh interpreters elsewhere.

    A fork copies only the thread that makes it: with another thread running (holding a lock the
    child then waits on forever), or where fork is not the platform's way, workers are spawned.
    """
    if sys.platform == "linux" and threading.active_count() == 1:
        return "fork"
    return "spawn"


class _Serial:
    def __init__(self, plan: Plan, app_root: Path, out_dir: Path) -> None:
        self._plan, self._app_root, self._out_dir = plan, app_root, out_dir

    def render(self, module: ModulePlan) -> Rendered:
        return render_checked(module, self._plan, self._app_root, self._out_dir)


class _Parallel:
    """Texts from the workers, in plan order; while the next one is not ready, this process
    renders a module that no worker has taken yet, so that it works too (while the workers start,
    above all)."""

    def __init__(self, local: _Serial, pending: list[tuple[ModulePlan, Future[Rendered]]]) -> None:
        self._local = local
        self._pending = pending
        self._next = 0
        self._done_here: dict[int, Rendered] = {}

    def render(self, module: ModulePlan) -> Rendered:
        # Modules the run skips (a model they need failed) are passed over.
        while self._next < len(self._pending):
            index, (planned, future) = self._next, self._pending[self._next]
            self._next += 1
            if planned is module:
                return self._result(index, future)
            future.cancel()
        raise LookupError(f"module {module.name} was not handed to the workers, or not in order")

    def _result(self, index: int, future: Future[Rendered]) -> Rendered:
        if index in self._done_here:
            return self._done_here.pop(index)
        ahead = index
        while not future.done():
            if future.cancel():
                return self._local.render(self._pending[index][0])
            ahead = self._take_ahead(ahead)
            if ahead < 0:
                break
        try:
            return future.result()
        except Exception as exc:  # noqa: BLE001 - a worker died: this module failed
            return RenderFailure(f"rendering in a worker process failed: {describe(exc)}")

    def _take_ahead(self, after: int) -> int:
        """Renders the next module after ``after`` that no worker has taken; -1 when none is."""
        for index in range(after + 1, len(self._pending)):
            planned, future = self._pending[index]
            if index not in self._done_here and future.cancel():
                self._done_here[index] = self._local.render(planned)
                return index
        return -1


def _stop(executor: ProcessPoolExecutor) -> None:
    """Stops the workers now, in the middle of their modules."""
    terminate = getattr(executor, "terminate_workers", None)  # Python 3.14 on
    if terminate is not None:
        terminate()
        return
    processes = list((executor._processes or {}).values())
    for process in processes:
        with contextlib.suppress(Exception):
            process.terminate()
    executor.shutdown(wait=True, cancel_futures=True)


@contextlib.contextmanager
def _signals_blocked() -> Iterator[None]:
    """Blocks SIGINT and SIGTERM in this thread while workers start; here they are only delayed.

    The workers inherit the mask, and with it the guarantee that neither signal reaches them
    before they have set their own handlers (a forked worker starts with this process's, which
    would turn the signal into an exception in the worker). A Ctrl-C at the terminal, sent to
    every process of the group, stays blocked in the workers for good.
    """
    try:
        previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    except (AttributeError, ValueError, OSError):  # pragma: no cover - no signal masks
        yield
        return
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


# ---- in the worker process ----

_worker: _Serial | None = None
_formatters: contextlib.AbstractContextManager[None] | None = None  # held for the worker's life


def _start_worker(
    package: str, names: dict[str, object], app_root: Path, out_dir: Path, formatter: str
) -> None:
    global _worker, _formatters
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # Stopping a worker is SIGTERM's default action, whatever handler a fork brought along.
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    with contextlib.suppress(AttributeError, ValueError, OSError):
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
    _exit_with_the_run()
    from velkor_models.classes.records.dependencies import DependencyModelNames

    plan = Plan(package, DependencyModelNames.model_validate(names), [], {}, [], {}, formatter)
    _formatters = _formatters_of(formatter)
    _formatters.__enter__()
    _worker = _Serial(plan, app_root, out_dir)


def _exit_with_the_run() -> None:
    """Ends this worker as soon as the run's process is gone, however it went.

    A run that is killed outright (SIGKILL, the OOM killer) cannot stop its workers, and a worker
    waits for its next task forever: its task queue never ends, since the worker holds a copy of
    its writing end too. A forked worker also holds the verify interpreter's input, which would
    then wait forever as well.
    """
    parent = multiprocessing.parent_process()
    if parent is None:  # pragma: no cover - always set in a worker
        return

    def watch() -> None:
        parent.join()  # returns once the run's process has ended
        os._exit(1)

    threading.Thread(target=watch, name="exit-with-the-run", daemon=True).start()


def _render(module: ModulePlan) -> Rendered:
    assert _worker is not None, "a worker renders only after its start"
    return _worker.render(module)
