"""Renders modules, in this process or spread over worker processes, handing each module's texts
back in plan order.

Workers start once per run and render one module per task. Where it is safe (Linux, and this
process runs one thread) they are forked from this process once it has imported the generator, so
they start with it loaded; elsewhere they are fresh interpreters that import it once. The run asks
for the modules in plan order and gets them in that order, so its messages, its failures and what
it writes are those of a serial run. Ctrl-C is the run's to handle: the workers never see it, and
they are stopped when the run stops.

Each worker has a connection of its own and shares no lock with the others, so the run always
knows which modules a worker holds. A worker that dies (the out-of-memory killer, a kill) fails
the module it was rendering, with the cause; the modules queued behind it go to the others, and
the run goes on.
"""

from __future__ import annotations

import collections
import contextlib
import heapq
import multiprocessing
import multiprocessing.connection
import os
import signal
import sys
import threading
from collections.abc import Iterator
from multiprocessing.connection import Connection
from multiprocessing.process import BaseProcess
from pathlib import Path
from typing import Protocol

from velkor_models.generation.plan import BLACK, ModulePlan, Plan
from velkor_models.generation.render import RenderFailure, describe, formatters_cached
from velkor_models.generation.render import formatters_skipped
from velkor_models.generation.render import render_checked

# Workers are started only for more modules to render than this. Below it one process is as fast:
# a worker's start costs about as much as rendering a few modules, and the verify interpreter's
# start takes the second core at first. Measured by timing --jobs 1 against --jobs 2 (workers
# forced) on bench/bench_cli.py's applications of 3 to 64 models: level up to about 24 models,
# 0.85 from 32 on.
MIN_PARALLEL_MODULES = 12
# Modules handed to a worker at a time: the one it renders and the next, so that it never waits
# for this process between two.
WORKER_QUEUE = 2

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

    With ``jobs`` above 1 and enough modules, the modules are handed to worker processes as they
    become free and rendered ahead of the run; the workers are stopped when the block ends, at
    once when it ends with an exception (Ctrl-C included).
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
        pool = _Pool(_Serial(plan, app_root, out_dir), modules)
        try:
            with _signals_blocked():  # the workers start now
                pool.start(
                    min(jobs - 1, len(modules)),
                    (
                        plan.package,
                        plan.names.model_dump(),
                        app_root,
                        out_dir,
                        modules,
                        plan.formatter,
                    ),
                )
            with _formatted(pool, modules, plan, out_dir) as render:
                yield render
        except BaseException:
            pool.close(now=True)
            raise
        pool.close(now=False)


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


class _Worker:
    def __init__(self, process: BaseProcess, connection: Connection) -> None:
        self.process, self.connection = process, connection
        self.held: collections.deque[int] = collections.deque()  # in the order it renders them


class _Pool:
    """Texts from the workers, in plan order; while the next one is not ready, this process
    renders a module that no worker has taken yet, so that it works too (while the workers start,
    above all).

    Each module is in exactly one place: handed back (``_done``), not handed out yet
    (``_waiting``), or held by a live worker.
    """

    def __init__(self, local: _Serial, modules: list[ModulePlan]) -> None:
        self._local = local
        self._modules = modules
        self._position = {id(module): index for index, module in enumerate(modules)}
        self._waiting = set(range(len(modules)))
        self._order = list(range(len(modules)))  # a heap over _waiting, with stale entries
        self._done: dict[int, Rendered] = {}
        self._asked = -1  # the last module asked for: the ones before it are passed over
        self._workers: list[_Worker] = []

    def start(self, count: int, args: tuple[object, ...]) -> None:
        forked = start_method() == "fork"
        context = (
            multiprocessing.get_context("fork") if forked else multiprocessing.get_context("spawn")
        )
        for _ in range(count):
            ours, theirs = context.Pipe()
            process = context.Process(
                target=_work, args=(theirs, *args), name="velkor-models-worker", daemon=True
            )
            process.start()
            theirs.close()  # the worker's end is the worker's alone: its death ends the pipe
            self._workers.append(_Worker(process, ours))
        self._hand_out()

    def render(self, module: ModulePlan) -> Rendered:
        index = self._position.get(id(module), -1)
        if index <= self._asked:
            raise LookupError(
                f"module {module.name} was not handed to the workers, or not in order"
            )
        self._asked = index  # modules the run skips (a model they need failed) are passed over
        for passed in [i for i in self._done if i < index]:
            del self._done[passed]
        while True:
            self._take_back(timeout=0)
            if index in self._done:
                return self._done.pop(index)
            if index in self._waiting:
                self._waiting.discard(index)
                return self._local.render(module)
            self._hand_out()
            ahead = self._next_waiting()
            if ahead is not None:
                self._done[ahead] = self._local.render(self._modules[ahead])
            else:  # a live worker holds it: wait for it, or for its death
                self._take_back(timeout=None)

    def close(self, *, now: bool) -> None:
        """Ends the workers: at once (``now``), or once they have nothing left to render."""
        for worker in self._workers:
            if now or worker.held:  # what it holds is no longer wanted
                worker.process.terminate()
            else:
                with contextlib.suppress(OSError):
                    worker.connection.send(None)
        for worker in self._workers:
            worker.process.join()
            worker.connection.close()
        self._workers.clear()

    def _next_waiting(self) -> int | None:
        """Takes the first module that no one has taken; None when there is none."""
        while self._order:
            index = heapq.heappop(self._order)
            if index in self._waiting:
                self._waiting.discard(index)
                if index > self._asked:
                    return index
        return None

    def _hand_out(self) -> None:
        for worker in self._workers:
            while len(worker.held) < WORKER_QUEUE:
                index = self._next_waiting()
                if index is None:
                    return
                try:
                    worker.connection.send(index)
                except OSError:  # it died: the next _take_back buries it
                    self._put_back(index)
                    break
                worker.held.append(index)

    def _take_back(self, timeout: float | None) -> None:
        """Takes in what the workers handed back, and the deaths of workers; waits up to
        ``timeout`` seconds (None: until something happens) when nothing has happened yet."""
        if not self._workers:
            return
        ready = multiprocessing.connection.wait(
            [w.connection for w in self._workers] + [w.process.sentinel for w in self._workers],
            timeout,
        )
        for worker in list(self._workers):
            died = worker.process.sentinel in ready
            if died or worker.connection in ready:
                try:
                    while worker.connection.poll():
                        index, texts = worker.connection.recv()
                        worker.held.remove(index)
                        self._done[index] = texts
                except (EOFError, OSError):
                    died = True
            if died:
                self._bury(worker)

    def _bury(self, worker: _Worker) -> None:
        """A worker died: the module it was rendering fails, the ones queued behind it wait for
        another process."""
        self._workers.remove(worker)
        worker.process.join(timeout=5)
        if worker.process.is_alive():  # its connection broke, yet it lives on: end it
            worker.process.terminate()
            worker.process.join()
        worker.connection.close()
        if worker.held:
            index = worker.held.popleft()
            how = _how_it_ended(worker.process.exitcode)
            self._done[index] = RenderFailure(f"the worker process rendering it died ({how})")
        for index in worker.held:
            self._put_back(index)

    def _put_back(self, index: int) -> None:
        self._waiting.add(index)
        heapq.heappush(self._order, index)


def _how_it_ended(exitcode: int | None) -> str:
    if exitcode is not None and exitcode < 0:
        try:
            name = signal.Signals(-exitcode).name
        except ValueError:
            name = f"signal {-exitcode}"
        if name == "SIGKILL":
            return f"killed by {name}, as when the system runs out of memory"
        return f"killed by {name}"
    return f"exited with status {exitcode}"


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

    plan = Plan(
        package, DependencyModelNames.model_validate(names), [], {}, [], {}, formatter=formatter
    )
    _formatters = _formatters_of(formatter)
    _formatters.__enter__()
    _worker = _Serial(plan, app_root, out_dir)


def _exit_with_the_run() -> None:
    """Ends this worker as soon as the run's process is gone, however it went.

    A run that is killed outright (SIGKILL, the OOM killer) cannot stop its workers, and a worker
    waits for its next task forever: its connection never ends, since a forked worker holds a copy
    of the run's end too. A forked worker also holds the verify interpreter's input, which would
    then wait forever as well.
    """
    parent = multiprocessing.parent_process()
    if parent is None:  # pragma: no cover - always set in a worker
        return

    def watch() -> None:
        parent.join()  # returns once the run's process has ended
        os._exit(1)

    threading.Thread(target=watch, name="exit-with-the-run", daemon=True).start()


def _work(
    connection: Connection,
    package: str,
    names: dict[str, object],
    app_root: Path,
    out_dir: Path,
    modules: list[ModulePlan],
    formatter: str,
) -> None:
    """A worker's life: renders the modules it is handed, by position, until told to stop."""
    _start_worker(package, names, app_root, out_dir, formatter)
    while True:
        try:
            index = connection.recv()
        except EOFError:  # the run is gone
            return
        if index is None:
            return
        try:
            connection.send((index, _render(modules[index])))
        except OSError:  # the run is gone
            return


def _render(module: ModulePlan) -> Rendered:
    assert _worker is not None, "a worker renders only after its start"
    try:
        return _worker.render(module)
    except Exception as exc:  # noqa: BLE001 - the run must hear of it, not wait for ever
        return RenderFailure(f"rendering in a worker process failed: {describe(exc)}")
