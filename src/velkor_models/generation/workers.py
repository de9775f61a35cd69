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

from velkor_models.generation.formatters import BLACK
from velkor_models.generation.plan import ModulePlan, Plan
from velkor_models.generation.render import RenderFailure, Share, describe, formatters_cached
from velkor_models.generation.render import formatters_skipped, join_checked
from velkor_models.generation.render import render_checked, render_share_checked
from velkor_models.generation.write import signals_held

# Workers are started only for more modules to render than this. Below it one process is as fast:
# a worker's start costs about as much as rendering a few modules, and the verify interpreter's
# start takes the second core at first. Measured by timing --jobs 1 against --jobs 2 (workers
# forced) on bench/bench_cli.py's applications of 3 to 64 models: level up to about 24 models,
# 0.85 from 32 on.
MIN_PARALLEL_MODULES = 12
# Modules handed to a worker at a time: the one it renders and the next, so that it never waits
# for this process between two.
WORKER_QUEUE = 2
# With black, a module of at least this many classes is rendered in parts, one per process, each
# formatting its share of the classes: black formats one class at a time, and a large reference
# cycle's module (150 of the 200 classes of the benchmark's cycle-heavy graph) would otherwise keep
# one process busy while the others have nothing left. Each part builds every class of the module
# (the formatting is what it splits), which costs about one class's formatting for every 10 to 12
# classes (measured on that graph's cycle: 0.17 s of building against 11 to 14 ms of formatting
# per class), so small modules stay whole.
SPLIT_CLASSES = 16

Rendered = dict[str, str] | RenderFailure
Task = tuple[int, int]  # a module's position among the modules to render, and a part of it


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
        workers = min(jobs - 1, len(modules))
        parts = [
            workers + 1 if plan.formatter == BLACK and len(m.members) >= SPLIT_CLASSES else 1
            for m in modules
        ]
        pool = _Pool(_Serial(plan, app_root, out_dir), modules, parts)
        try:
            with _signals_blocked():  # the workers start now
                pool.start(
                    workers,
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

    def render_part(self, module: ModulePlan, part: int, parts: int) -> Rendered | Share:
        """The whole module (``parts`` 1), or one part of it to join (``join``)."""
        if parts == 1:
            return self.render(module)
        return render_share_checked(module, self._plan, self._app_root, part, parts)

    def join(self, module: ModulePlan, shares: list[Share | RenderFailure]) -> Rendered:
        return join_checked(module, self._plan, self._app_root, self._out_dir, shares)


class _Worker:
    def __init__(self, process: BaseProcess, connection: Connection) -> None:
        self.process, self.connection = process, connection
        self.held: collections.deque[Task] = collections.deque()  # in the order it renders them


class _Pool:
    """Texts from the workers, in plan order; while the next one is not ready, this process
    renders a module that no worker has taken yet, so that it works too (while the workers start,
    above all).

    The work comes in tasks: a module, or one of the parts of a module rendered in parts, which
    this process joins once it has them all. Each task is in exactly one place: handed back
    (``_done``, or ``_shares`` until its module's parts are all there), not handed out yet
    (``_waiting``), or held by a live worker.
    """

    def __init__(self, local: _Serial, modules: list[ModulePlan], parts: list[int]) -> None:
        self._local = local
        self._modules = modules
        self._parts = parts
        self._position = {id(module): index for index, module in enumerate(modules)}
        tasks = [(index, part) for index, count in enumerate(parts) for part in range(count)]
        self._waiting = set(tasks)
        self._order = tasks  # a heap over _waiting (sorted, so one already), with stale entries
        self._done: dict[int, Rendered] = {}
        self._shares: dict[int, dict[int, Share | RenderFailure]] = {}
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
        for passed in [i for i in self._shares if i < index]:
            del self._shares[passed]
        while True:
            self._take_back(timeout=0)
            if index in self._done:
                return self._done.pop(index)
            own = [task for task in self._tasks(index) if task in self._waiting]
            if own:
                # Taken first, then the workers are given what they have room for (the module's
                # other parts, if it has any), so that they never wait while this process renders.
                self._waiting.discard(own[0])
                self._hand_out()
                self._render_here(own[0])
                continue
            self._hand_out()
            ahead = self._next_waiting()
            if ahead is not None:
                self._render_here(ahead)
            else:  # a live worker holds it: wait for it, or for its death
                self._take_back(timeout=None)

    def close(self, *, now: bool) -> None:
        """Ends the workers: at once (``now``), or once they have nothing left to render."""
        for worker in self._workers:
            if now or worker.held:  # what it holds is no longer wanted
                worker.process.terminate()
            else:
                with contextlib.suppress(OSError), signals_held():
                    worker.connection.send(None)
        for worker in self._workers:
            worker.process.join()
            worker.connection.close()
        self._workers.clear()

    def _tasks(self, index: int) -> list[Task]:
        return [(index, part) for part in range(self._parts[index])]

    def _render_here(self, task: Task) -> None:
        index, part = task
        if self._parts[index] > 1:
            self._share_out(index)
        self._store(task, self._local.render_part(self._modules[index], part, self._parts[index]))

    def _share_out(self, index: int) -> None:
        """Hands the waiting parts of a module that this process starts on to the workers, the
        least busy first, past the usual length of their queues: they are the longest tasks there
        are, and this process does not hand out anything while it renders."""
        for task in self._tasks(index):
            if task not in self._waiting or not self._workers:
                continue
            worker = min(self._workers, key=lambda worker: len(worker.held))
            try:
                self._send(worker, (*task, self._parts[index]))
            except OSError:  # it died: the next _take_back buries it
                continue
            self._waiting.discard(task)
            worker.held.append(task)

    def _store(self, task: Task, rendered: Rendered | Share) -> None:
        """Keeps what a task gave: a module's texts, or a part, joined with the others once they
        are all there. A part that failed fails its module, and its other parts are not needed."""
        index, part = task
        if index < self._asked or index in self._done:
            return  # passed over, or a part of a module that already failed
        if self._parts[index] == 1:
            assert not isinstance(rendered, Share)
            self._done[index] = rendered
            return
        if isinstance(rendered, RenderFailure):
            self._done[index] = rendered
            self._shares.pop(index, None)
            self._waiting.difference_update(self._tasks(index))
            return
        assert isinstance(rendered, Share), "a part of a module gives a share of it"
        got = self._shares.setdefault(index, {})
        got[part] = rendered
        if len(got) == self._parts[index]:
            del self._shares[index]
            shares = [got[part] for part in range(self._parts[index])]
            self._done[index] = self._local.join(self._modules[index], shares)

    def _next_waiting(self) -> Task | None:
        """Takes the first task that no one has taken; None when there is none. The tasks of
        modules the run has passed over are dropped; those of the module it asks for are not."""
        while self._order:
            task = heapq.heappop(self._order)
            if task in self._waiting:
                self._waiting.discard(task)
                if task[0] >= self._asked:
                    return task
        return None

    def _hand_out(self) -> None:
        for worker in self._workers:
            while len(worker.held) < WORKER_QUEUE:
                task = self._next_waiting()
                if task is None:
                    return
                try:
                    self._send(worker, (*task, self._parts[task[0]]))
                except OSError:  # it died: the next _take_back buries it
                    self._put_back(task)
                    break
                worker.held.append(task)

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
                        with signals_held():  # see _send
                            index, part, texts = worker.connection.recv()
                        worker.held.remove((index, part))
                        self._store((index, part), texts)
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
            task = worker.held.popleft()
            how = _how_it_ended(worker.process.exitcode)
            self._store(task, RenderFailure(f"the worker process rendering it died ({how})"))
        for task in worker.held:
            if task[0] not in self._done:
                self._put_back(task)

    @staticmethod
    def _send(worker: _Worker, task: tuple[int, int, int]) -> None:
        # Whole, as the receiving end is read whole: Ctrl-C raised in the middle of pickling or
        # unpickling leaves a buffer exported from an io.BytesIO in the traceback's frames, and
        # CPython 3.12's garbage collector may then free the BytesIO first ("deallocated BytesIO
        # object has exported buffers") and crash. Both are short: the message is there to read.
        with signals_held():
            worker.connection.send(task)

    def _put_back(self, task: Task) -> None:
        self._waiting.add(task)
        heapq.heappush(self._order, task)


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
    """A worker's life: renders the modules, or parts of modules, it is handed by position, until
    told to stop."""
    _start_worker(package, names, app_root, out_dir, formatter)
    while True:
        try:
            task = connection.recv()
        except EOFError:  # the run is gone
            return
        if task is None:
            return
        index, part, parts = task
        try:
            connection.send((index, part, _render(modules[index], part, parts)))
        except OSError:  # the run is gone
            return


def _render(module: ModulePlan, part: int, parts: int) -> Rendered | Share:
    assert _worker is not None, "a worker renders only after its start"
    try:
        return _worker.render_part(module, part, parts)
    except Exception as exc:  # noqa: BLE001 - the run must hear of it, not wait for ever
        return RenderFailure(f"rendering in a worker process failed: {describe(exc)}")
