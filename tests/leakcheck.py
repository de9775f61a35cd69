"""Leak check in the manner of CPython's refleak runs.

Runs an operation for a few warm-up rounds, then for counted rounds of many calls each, with a
garbage collection between rounds, and records how the traced memory and the interpreter's
allocated blocks moved.

A leak keeps something per call, so it grows memory in proportion to the number of calls;
allocator noise (a free list refilled, a dict resized, a cache filled once) is a few hundred bytes
whatever the number of calls, and comes and goes between rounds. The verdict therefore rests on
the trend per call: a leak is reported when both the median round and the whole run grew by at
least one traced byte per call (the smallest object is 16 bytes, so a leak of one object every
dozen calls still shows), or by one block per `BLOCK_CALLS` calls. A single round never decides.
"""

from __future__ import annotations

import gc
import statistics
import sys
import tracemalloc
from collections.abc import Callable

WARMUPS = 3
ROUNDS = 7
CALLS = 2000
# One leaked block per this many calls is a leak.
BLOCK_CALLS = 16


def _measure() -> tuple[int, int]:
    gc.collect()
    return tracemalloc.get_traced_memory()[0], sys.getallocatedblocks()


def _grows(deltas: list[int], per_round: float) -> bool:
    return statistics.median(deltas) >= per_round and sum(deltas) >= per_round * len(deltas)


def assert_no_leak(operation: Callable[[], object], *, calls: int = CALLS) -> None:
    """Fails when memory grows by at least a byte (or a block per 16) per run of `operation`.

    `operation` may raise an expected exception: wrap it in a function that catches it, so the
    error path is checked too.
    """
    started = tracemalloc.is_tracing()
    if not started:
        tracemalloc.start()
    try:
        for _ in range(WARMUPS):
            for _ in range(calls):
                operation()
        traced, blocks = _measure()
        traced_deltas, block_deltas = [], []
        for _ in range(ROUNDS):
            for _ in range(calls):
                operation()
            now_traced, now_blocks = _measure()
            traced_deltas.append(now_traced - traced)
            block_deltas.append(now_blocks - blocks)
            traced, blocks = now_traced, now_blocks
    finally:
        if not started:
            tracemalloc.stop()
    leaked = _grows(traced_deltas, calls) or _grows(block_deltas, calls / BLOCK_CALLS)
    assert not leaked, (
        f"memory grows with the number of calls ({calls} per round): "
        f"traced bytes {traced_deltas}, blocks {block_deltas}"
    )
