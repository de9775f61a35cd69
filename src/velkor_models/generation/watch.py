"""``generate --watch``: a run, then another whenever a file under the application root changes.

Changes are noticed from the system's file events through watchfiles (the ``watch`` extra) where
it is installed, and by looking at the files every ``POLL_INTERVAL`` seconds where it is not.
Changes that come in a burst (an editor that saves in steps, a checkout) make one run, which
starts once no change has come for ``QUIET`` seconds. Each run is an ordinary incremental run
with its own messages and summary; one that fails (a schema broken while it is being typed) is
reported like any run, and the watch goes on. Ctrl-C or SIGTERM ends the watch: between two runs
at once, in a run as that run ends when interrupted, with the package importable.
"""

from __future__ import annotations

import contextlib
import hashlib
import os
import re
import signal
import time
from collections.abc import Callable, Generator, Iterator, Sequence
from pathlib import Path
from typing import Any

from velkor_models.generation import UsageError
from velkor_models.generation.run import Reporter, check_roots
from velkor_models.generation.write import Terminated

# A run starts once no change has come for this long...
QUIET = 0.05
# ... or once changes have kept coming for this long.
QUIET_LIMIT = 1.0
# Without the file-watching library: how often the files are looked at.
POLL_INTERVAL = 0.1
# How long the event watcher waits before it says that nothing happened: its first answer tells
# that it is ready, so that a change made during the first run is not missed.
_READY = 0.05

# What editors and tools keep beside the application's files: no run for a change there.
IGNORED_DIRS = frozenset(
    {
        "__pycache__",
        ".git",
        ".hg",
        ".svn",
        ".tox",
        ".venv",
        ".idea",
        "node_modules",
        ".mypy_cache",
        ".pytest_cache",
        ".ruff_cache",
        ".hypothesis",
    }
)
IGNORED_FILES = re.compile(r"\.py[cod]$|\.sw.$|~$|^\.#|^\.DS_Store$|^4913$")  # 4913: vim's probe
# A file changed this recently may change again within its time stamp's resolution, unseen by its
# size and time: its content is compared too.
_RACY_NS = 2_000_000_000


def event_driven() -> bool:
    """Whether the watch follows the system's file events (watchfiles is installed)."""
    try:
        import watchfiles  # type: ignore[import-not-found, unused-ignore]  # noqa: F401
    except ImportError:
        return False
    return True


def watch(
    app_root: Path,
    ignore: Sequence[Path],
    run: Callable[[], int | None],
    reporter: Reporter,
) -> int:
    """Calls ``run`` once, then after every change under ``app_root`` outside ``ignore`` (the
    package directory, when it is in there), until Ctrl-C or SIGTERM.

    ``run`` returns the signal that interrupted it, if one did. Returns the signal that ended the
    watch. A UsageError of the first run is raised; a later one is reported and the watch goes
    on (the application's folder may be back at the next change).
    """
    check_roots(app_root)  # a folder to watch, before the watching starts
    root = app_root.resolve()
    skipped = [path.resolve() for path in ignore]
    stop = _Stop()
    with stop.on_signals(), contextlib.closing(_changes(root, skipped)) as changes:
        next(changes)  # watching from here on: nothing that the first run misses is lost
        interrupted = run()
        if interrupted is not None:
            return interrupted
        how = "file events" if event_driven() else f"polling every {POLL_INTERVAL:g} s"
        reporter.info(f"watching {app_root} for changes ({how}); Ctrl-C stops")
        for _ in changes:
            try:
                interrupted = run()
            except UsageError as exc:
                reporter.error(str(exc))
                continue
            if interrupted is not None:
                return interrupted
    assert stop.signal is not None, "the watch ends only with a signal"
    return stop.signal


class _Stop:
    """Ctrl-C and SIGTERM end the watch, and which one did is kept: the file-watching library
    turns either into KeyboardInterrupt."""

    def __init__(self) -> None:
        self.signal: int | None = None

    def _handle(self, signum: int, frame: object) -> None:
        self.signal = signum
        raise KeyboardInterrupt if signum == signal.SIGINT else Terminated

    @contextlib.contextmanager
    def on_signals(self) -> Iterator[None]:
        previous: dict[signal.Signals, Any] = {}
        for stopper in (signal.SIGINT, signal.SIGTERM):
            with contextlib.suppress(ValueError):  # not the main thread: left as they are
                previous[stopper] = signal.signal(stopper, self._handle)
        try:
            yield
        except (KeyboardInterrupt, Terminated) as exc:
            if self.signal is None:  # raised by another handler than ours
                which = signal.SIGINT if isinstance(exc, KeyboardInterrupt) else signal.SIGTERM
                self.signal = int(which)
        finally:
            for stopper, handler in previous.items():
                signal.signal(stopper, handler)


def _ignored(path: str, root: Path, skipped: Sequence[Path]) -> bool:
    """Whether a change to ``path`` (under ``root``) starts no run."""
    where = Path(path)
    parts = where.relative_to(root).parts if where.is_relative_to(root) else where.parts
    if parts and (IGNORED_DIRS.intersection(parts) or IGNORED_FILES.search(parts[-1])):
        return True
    return any(where.is_relative_to(folder) for folder in skipped)


def _changes(root: Path, skipped: Sequence[Path]) -> Generator[None, None, None]:
    """Yields once when it watches, then once per burst of changes."""
    if event_driven():
        return _events(root, skipped)
    return _polls(root, skipped)


def _events(root: Path, skipped: Sequence[Path]) -> Generator[None, None, None]:
    import watchfiles

    batches = watchfiles.watch(
        root,
        watch_filter=lambda change, path: not _ignored(path, root, skipped),
        debounce=int(QUIET_LIMIT * 1000),
        step=int(QUIET * 1000),
        rust_timeout=int(_READY * 1000),
        yield_on_timeout=True,  # an empty batch: the watcher runs, and nothing happened
    )
    with contextlib.closing(batches):
        next(batches)
        yield
        for batch in batches:
            if batch:
                yield


_Seen = dict[str, tuple[tuple[int, int, int], bytes | None]]


def _polls(root: Path, skipped: Sequence[Path]) -> Generator[None, None, None]:
    seen = _look(root, skipped)
    yield
    while True:
        time.sleep(POLL_INTERVAL)
        now = _look(root, skipped)
        if _same(seen, now):
            continue
        burst = time.monotonic() + QUIET_LIMIT
        while time.monotonic() < burst:
            time.sleep(QUIET)
            later = _look(root, skipped)
            if _same(now, later):
                break
            now = later
        seen = now  # what the run reads is at least this new: a change during it shows next time
        yield


def _look(root: Path, skipped: Sequence[Path]) -> _Seen:
    """Every file under ``root``: its time, size and inode, and for a file changed in the last
    two seconds a digest of its content."""
    found: _Seen = {}
    now = time.time_ns()
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not _ignored(os.path.join(folder, d), root, skipped)]
        for name in files:
            path = os.path.join(folder, name)
            if _ignored(path, root, skipped):
                continue
            try:
                info = os.stat(path)
                digest = None
                if now - info.st_mtime_ns < _RACY_NS:
                    with open(path, "rb") as file:
                        digest = hashlib.blake2b(file.read(), digest_size=16).digest()
            except OSError:  # gone meanwhile, or a broken link
                continue
            found[path] = ((info.st_mtime_ns, info.st_size, info.st_ino), digest)
    return found


def _same(before: _Seen, after: _Seen) -> bool:
    if before.keys() != after.keys():
        return False
    for path, (stat, digest) in after.items():
        old_stat, old_digest = before[path]
        if stat != old_stat or (
            digest is not None and old_digest is not None and digest != old_digest
        ):
            return False
    return True
