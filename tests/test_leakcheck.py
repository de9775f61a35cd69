"""The leak check itself: it must catch small per-call leaks and ignore one-off growth."""

import pytest

from leakcheck import assert_no_leak

KEPT: list[object] = []


def _leak_every(n: int):
    count = 0

    def operation():
        nonlocal count
        count += 1
        if count % n == 0:
            KEPT.append(object())  # 16 bytes, the smallest object there is

    return operation


@pytest.mark.leakcheck
@pytest.mark.parametrize("every", [1, 8])
def test_catches_a_small_leak(every):
    try:
        with pytest.raises(AssertionError, match="grows with the number of calls"):
            assert_no_leak(_leak_every(every), calls=500)
    finally:
        KEPT.clear()


@pytest.mark.leakcheck
def test_ignores_growth_that_does_not_follow_the_calls():
    cache: dict[int, bytes] = {}
    rounds = 0

    def fill_once():
        # A cache that fills during the first counted round only, larger than a round's calls.
        nonlocal rounds
        rounds += 1
        if 1500 < rounds <= 1510:
            cache[rounds] = bytes(300)

    try:
        assert_no_leak(fill_once, calls=500)
    finally:
        cache.clear()
