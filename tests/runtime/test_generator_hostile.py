"""Native generators against the interpreter's own and against hostile callers: the protocol
side by side with plain Python generators, re-entry from every call a generator makes out of
send/throw/close, delegation chains deep enough to exhaust the recursion limit, and functions
whose attributes were deleted."""

import gc
import re
import subprocess
import sys
import textwrap
import warnings

import pytest

import velkor_models._vkrt_probe as p

# ---- the Python twins of the probe generators (same names, so names and reprs compare) ----


def simple(count):
    for i in range(count):
        yield i


def each(items):
    for item in items:
        yield item


def delegating(inner):
    caught = False
    try:
        yield from inner
    except KeyError:
        caught = True
    yield "caught" if caught else "after"


def catching(exc_type):
    while True:
        try:
            yield 1
        except exc_type:
            pass


def raises_stop():
    raise StopIteration("x")
    yield  # pragma: no cover


def introspect(box):
    yield box[0].gi_running
    yield next(box[0])


class Py:
    """The Python side of a comparison: the twins above under the probe's names."""

    simple = staticmethod(simple)
    each = staticmethod(each)
    delegating = staticmethod(delegating)
    catching = staticmethod(catching)
    raises_stop = staticmethod(raises_stop)


def _make_introspect(mod):
    if mod is p:
        return p.introspect()
    box = []
    box.append(introspect(box))  # the twin reaches itself as the probe does
    return box[0]


# ---- 1. the protocol, side by side ----

# A step is a callable on the generator; an outcome is what it gave or raised, with the warnings
# it emitted. Exceptions compare by type, text, args and the type of their __context__.


def _outcome(step, g):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            value = step(g)
            result = ("value", value if isinstance(value, (int, str, bool, type(None), tuple)) else type(value).__name__)
        except BaseException as exc:  # noqa: B036 -- GeneratorExit and StopIteration are outcomes here
            context = type(exc.__context__).__name__ if exc.__context__ is not None else None
            result = ("raised", type(exc).__name__, str(exc), exc.args, context)
    return result, [(w.category.__name__, str(w.message)) for w in caught]


def _repr(g):
    return re.sub(r"0x[0-9a-f]+", "ADDR", repr(g))


NEXT = next


def send(value):
    return lambda g: g.send(value)


def close(g):
    return g.close()


def drain(g):
    return tuple(g)


class Broken(Exception):
    """An exception class whose construction fails: its error is what a raise would raise."""

    def __init__(self, *args):
        raise KeyError("from __init__")


class NotAnException(Exception):
    """An exception class whose call gives something else."""

    def __new__(cls, *args):
        return 5


# (id, make(namespace) -> generator, steps, {step index: Python's outcome -> the native one})
# The one difference listed is one the calling convention fixes for native generators (no
# gi_suspended); the test also checks that each listed step really differs, so an entry that
# has gone stale fails. Warnings are outcomes too: throw()'s two- and three-argument forms warn
# as the interpreter's generators do, once per call however deep the delegation.
PROTOCOL = [
    ("values-then-stop", lambda m: m.simple(2), [NEXT, NEXT, NEXT, NEXT, send(None), send(5)], {}),
    ("send-non-none-first", lambda m: m.simple(2), [send(1), NEXT, send(7), drain], {}),
    ("send-none-first", lambda m: m.simple(2), [send(None), send(None)], {}),
    ("throw-before-start", lambda m: m.catching(ValueError), [lambda g: g.throw(ValueError("x")), NEXT, send(5)], {}),
    ("throw-suspended-caught", lambda m: m.catching(ValueError), [NEXT, lambda g: g.throw(ValueError("v")), lambda g: g.throw(ValueError)], {}),
    ("throw-suspended-uncaught", lambda m: m.simple(3), [NEXT, lambda g: g.throw(KeyError("k")), NEXT], {}),
    ("throw-finished", lambda m: m.simple(0), [NEXT, lambda g: g.throw(ValueError("z")), NEXT], {}),
    ("throw-instance-with-value", lambda m: m.simple(3), [NEXT, lambda g: g.throw(ValueError("v"), "x"), NEXT], {}),
    ("throw-bad-arg-counts", lambda m: m.simple(3), [NEXT, lambda g: g.throw(), lambda g: g.throw(ValueError, 1, None, 4), NEXT], {}),
    ("throw-instance-and-none-traceback", lambda m: m.simple(3), [NEXT, lambda g: g.throw(ValueError("v"), None, None)], {}),
    ("throw-non-exception", lambda m: m.simple(3), [NEXT, lambda g: g.throw(5), lambda g: g.throw(object), NEXT], {}),
    ("throw-type-value", lambda m: m.catching(ValueError), [NEXT, lambda g: g.throw(ValueError, "v"), lambda g: g.throw(KeyError, ("a", "b"))], {}),
    ("throw-bad-traceback", lambda m: m.simple(3), [NEXT, lambda g: g.throw(ValueError, None, 1), NEXT], {}),
    ("throw-class-whose-construction-fails", lambda m: m.catching(KeyError), [NEXT, lambda g: g.throw(Broken), lambda g: g.throw(Broken, "v", None), lambda g: g.throw(NotAnException)], {}),
    ("throw-class-giving-a-non-exception", lambda m: m.catching(TypeError), [NEXT, lambda g: g.throw(NotAnException, "v"), NEXT], {}),
    ("close-before-start", lambda m: m.simple(2), [close, close, NEXT, send(5)], {}),
    ("close-suspended", lambda m: m.simple(2), [NEXT, close, NEXT], {}),
    ("close-finished", lambda m: m.simple(1), [NEXT, NEXT, close], {}),
    ("close-ignored", lambda m: m.catching(GeneratorExit), [NEXT, close, NEXT, lambda g: g.throw(ValueError("after"))], {}),
    ("close-caught-by-valueerror-handler", lambda m: m.catching(ValueError), [NEXT, close, NEXT], {}),
    ("stop-iteration-in-body", lambda m: m.raises_stop(), [NEXT, NEXT], {}),
    ("reentry-from-the-body", _make_introspect, [NEXT, lambda g: g.gi_running, NEXT, NEXT], {}),
    ("generator-exit-thrown", lambda m: m.simple(2), [NEXT, lambda g: g.throw(GeneratorExit), NEXT], {}),
    # delegation
    ("delegate-send-to-list", lambda m: m.delegating([1, 2, 3]), [NEXT, NEXT, send(5), NEXT], {}),
    ("delegate-generator-forwarding", lambda m: m.delegating(m.catching(ValueError)), [NEXT, send(4), lambda g: g.throw(ValueError("v")), lambda g: g.gi_yieldfrom is None, close, NEXT], {}),
    ("delegate-without-throw", lambda m: m.delegating(iter([1, 2])), [NEXT, lambda g: g.throw(KeyError("k")), lambda g: g.gi_yieldfrom, NEXT], {}),
    ("delegate-generator-exit", lambda m: m.delegating(m.simple(3)), [NEXT, lambda g: g.throw(GeneratorExit), NEXT], {}),
    ("delegate-ignores-generator-exit", lambda m: m.delegating(m.catching(GeneratorExit)), [NEXT, close, NEXT], {}),
    ("delegate-three-arg-throw", lambda m: m.delegating(m.catching(ValueError)), [NEXT, lambda g: g.throw(ValueError, "v", None), lambda g: g.throw(KeyError, None, None)], {}),
    ("delegate-to-python-three-arg-throw", lambda m: m.delegating(catching(ValueError)), [NEXT, lambda g: g.throw(ValueError, "v", None), lambda g: g.throw(KeyError, None, None)], {}),
    ("delegate-chain-three-arg-throw", lambda m: m.delegating(m.delegating(catching(ValueError))), [NEXT, lambda g: g.throw(ValueError, "v", None), lambda g: g.throw(ValueError("w"), None, None)], {}),
    ("delegate-bad-traceback", lambda m: m.delegating(m.catching(TypeError)), [NEXT, lambda g: g.throw(ValueError, None, 1), NEXT], {}),
    ("delegate-to-python-bad-traceback", lambda m: m.delegating(catching(TypeError)), [NEXT, lambda g: g.throw(ValueError, None, 1), NEXT], {}),
    ("delegate-non-exception", lambda m: m.delegating(m.catching(TypeError)), [NEXT, lambda g: g.throw(5), NEXT], {}),
    ("delegate-to-python-construction-fails", lambda m: m.delegating(catching(KeyError)), [NEXT, lambda g: g.throw(Broken, "v"), lambda g: g.gi_yieldfrom is not None, NEXT], {}),
    ("delegate-to-non-iterable", lambda m: m.delegating(5), [NEXT, NEXT], {}),
    # attributes
    ("names-and-repr", lambda m: m.simple(1), [lambda g: (g.__name__, g.__qualname__), _repr, drain, _repr, lambda g: g.gi_running], {}),
    ("running-flag-and-frame-when-finished", lambda m: m.simple(0), [drain, lambda g: g.gi_running, lambda g: g.gi_frame is None], {}),
    ("no-gi-suspended", lambda m: m.simple(1), [lambda g: hasattr(g, "gi_suspended")], {0: lambda o: (("value", False), [])}),
]


@pytest.mark.parametrize(("make", "steps", "native_differs"), [row[1:] for row in PROTOCOL], ids=[row[0] for row in PROTOCOL])
def test_protocol_matches_python_generators(make, steps, native_differs, monkeypatch):
    monkeypatch.setattr(sys, "unraisablehook", lambda u: None)  # dropped generators that ignore GeneratorExit
    python_gen, native_gen = make(Py), make(p)
    python = [_outcome(step, python_gen) for step in steps]
    native = [_outcome(step, native_gen) for step in steps]
    expected = [native_differs.get(i, lambda o: o)(outcome) for i, outcome in enumerate(python)]
    assert native == expected
    for i in native_differs:
        assert python[i] != native[i], f"step {i} no longer differs from Python"
    del python_gen, native_gen
    gc.collect()


# ---- 2. re-entry from every call a generator makes ----


class Hook:
    """An endless iterator whose named attribute lookups, calls or deletion run `reenter`."""

    def __init__(self, on, reenter):
        self.on = on
        self.reenter = reenter

    def __iter__(self):
        return self

    def __next__(self):
        return "item"

    def __getattr__(self, name):
        if name in self.on:
            self.reenter()
        raise AttributeError(name)


def reentering(log, target):
    """Calls next() on target()'s generator and logs what it gave or raised."""

    def reenter():
        try:
            log.append(("gave", next(target())))
        except BaseException as exc:  # noqa: B036
            log.append(("raised", type(exc).__name__, str(exc)))

    return reenter


class ReenteringError(Exception):
    hook = None

    def __init__(self, *args):
        super().__init__(*args)
        type(self).hook()


G1 = ("raised", "ValueError", "generator already executing")


def _close_lookup(g):
    assert g.close() is None


def _throw_lookup(g):
    assert g.throw(KeyError("k")) == "caught"  # no throw(): raised (and caught) in the outer body


def _generator_exit_lookup(g):
    with pytest.raises(GeneratorExit):
        g.throw(GeneratorExit)


def _send_lookup(g):
    with pytest.raises(AttributeError, match="^send$"):
        g.send(5)


@pytest.mark.parametrize(
    ("on", "operation"),
    [
        ({"close"}, _close_lookup),
        ({"throw"}, _throw_lookup),
        ({"close"}, _generator_exit_lookup),
        ({"send"}, _send_lookup),
    ],
    ids=["close-lookup", "throw-lookup", "generator-exit-close-lookup", "send-lookup"],
)
def test_delegate_lookups_that_reenter_find_the_generator_executing(on, operation, unraisable):
    log = []
    g = p.delegating(Hook(on, reentering(log, lambda: g)))
    assert next(g) == "item"
    operation(g)
    assert log == [G1]
    assert list(g) == []  # ended by the operation: nothing more comes out


def test_exception_construction_that_reenters_finds_the_generator_executing(monkeypatch):
    log = []
    g = p.catching(ReenteringError)
    monkeypatch.setattr(ReenteringError, "hook", reentering(log, lambda: g))
    next(g)
    assert g.throw(ReenteringError) == 1  # built (and caught by the body) with g executing
    assert log == [G1]
    with pytest.warns(DeprecationWarning, match="signature of throw"):
        assert g.throw(ReenteringError, "v", None) == 1
    assert log == [G1, G1]


class OneShot:
    """An iterable that hands its iterator over and keeps no reference to it."""

    def __init__(self, it):
        self.it = it

    def __iter__(self):
        it, self.it = self.it, None
        return it


def test_dropped_delegate_that_reenters_finds_the_generator_executing():
    log = []

    class Dying:
        def __init__(self):
            self.items = iter([1])

        def __iter__(self):
            return self

        def __next__(self):
            return next(self.items)

        def __del__(self):
            reentering(log, lambda: g)()

    g = p.delegating(OneShot(Dying()))
    assert next(g) == 1
    assert next(g) == "after"  # the exhausted delegate is dropped while g is executing
    assert log == [G1]
    assert list(g) == []


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


def _cycle_through_a_reentering_delegate(log):
    cell = {}
    cell["g"] = p.delegating(Hook({"close"}, reentering(log, lambda: cell["g"])))
    next(cell["g"])  # g -> its delegate -> the hook's closure -> cell -> g


def test_finalising_a_cycle_through_a_reentering_delegate(unraisable):
    log = []
    _cycle_through_a_reentering_delegate(log)
    gc.collect()
    assert log == [G1]  # the collector's close() found g executing; the body never advanced
    assert unraisable == []


# ---- 3. recursion: deep and endless delegation ends in RecursionError, not a crash ----


def run_python(code):
    """Runs code in a fresh interpreter; a crash shows as a signal in the return code."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)


DEPTH = 100_000  # far past the recursion limit and, unguarded, the C stack

DEEP = {
    "native-chain": f"""
        import velkor_models._vkrt_probe as p
        g = iter([1])
        for _ in range({DEPTH}):
            g = p.delegating(g)
        next(g)
    """,
    "native-chain-through-python-generators": f"""
        import velkor_models._vkrt_probe as p
        def py(inner):
            yield from inner
        g = iter([1])
        for i in range({DEPTH}):
            g = p.delegating(g) if i % 2 else py(g)
        next(g)
    """,
    "schema-loader-reading-its-own-listing": """
        from velkor_models.schemas.loaders.schema_dir_reader import CliConfigLoader
        class Endless(CliConfigLoader):
            def iter_json_files(self):
                yield "model.json"
            def is_schema_file(self, json_file):
                return True
            def read_configs_from_file(self, json_file):
                return Endless(None).iter_configs()
        next(Endless(None).iter_configs())
    """,
    "option-reader-reading-its-own-listing": """
        from velkor_models.schemas.loaders.choice_set_reader import ChoiceSetReader
        class Endless(ChoiceSetReader):
            def iter_json_files(self):
                return iter(["tiers.json"])
            def read_options_from_file(self, json_file):
                return self.iter_options()
        next(Endless(None).iter_options())
    """,
    "option-reader-loading-another-reader": """
        import velkor_models.schemas.loaders.choice_set_reader as m
        m.load_object_schema_from_json_file = lambda path, model_cls: m.ChoiceSetReader.read_options_from_file(path)
        next(m.ChoiceSetReader.read_options_from_file("tiers.json"))
    """,
    "asset-reader-listing-another-reader": """
        from velkor_models.schemas.loaders.asset_dir_reader import AssetDirReader
        class Root:
            def __truediv__(self, name):
                return self
            def exists(self):
                return True
            def is_dir(self):
                return True
            def iterdir(self):
                return AssetDirReader(self).iter_static()
        next(AssetDirReader(Root()).iter_static())
    """,
}


@pytest.mark.parametrize("code", DEEP.values(), ids=DEEP.keys())
def test_deep_delegation_raises_recursion_error(code):
    done = run_python(_catching_recursion(code))
    assert done.returncode == 0, done.stderr[-2000:]
    # The limit is met at whichever accounted call comes first: a generator's own step
    # ("maximum recursion depth exceeded"), or a call into Python ("... while calling ...").
    assert done.stdout.startswith("RecursionError: maximum recursion depth exceeded")


def _catching_recursion(code):
    """The code with its last line run under `except RecursionError`."""
    lines = textwrap.dedent(code).strip().splitlines()
    return "\n".join(lines[:-1] + [
        "try:",
        "    " + lines[-1],
        "except RecursionError as exc:",
        "    print(f'RecursionError: {exc}')",
    ])


# throw() and close() recurse through a delegation chain too, and so does send() into one that
# is already running. A chain that works from the top is walked again from deep down (through C
# calls: map()), with less room left than the chain is long.
DEEP_WALK = """
    import sys
    import velkor_models._vkrt_probe as p

    sys.setrecursionlimit(1_000_000)  # Python frames aside: only the C calls count below

    def dive(levels, action):
        if levels == 0:
            return action()
        return next(map(lambda k: dive(k, action), [levels - 1]))

    def room():
        lo, hi = 1, 1
        while True:
            try:
                dive(hi, lambda: None)
            except RecursionError:
                break
            lo, hi = hi, hi * 2
        while hi - lo > 1:
            mid = (lo + hi) // 2
            try:
                dive(mid, lambda: None)
                lo = mid
            except RecursionError:
                hi = mid
        return lo

    def chain():
        g = p.catching(ValueError)
        for _ in range(200):
            g = p.delegating(g)
        next(g)
        return g

    g = chain()
    print("at the top:", {op})
    g = chain()
    try:
        dive(room() - 25, lambda: {op})  # about 50 accounted calls left, for 200 links
        print("deeper: no error")
    except RecursionError as exc:
        print(f"deeper: RecursionError: {{exc}}")
    print("afterwards:", list(g))
"""


@pytest.mark.parametrize(
    ("op", "at_the_top"),
    [("g.send(None)", "1"), ("g.throw(ValueError('v'))", "1"), ("g.close()", "None")],
    ids=["send", "throw", "close"],
)
def test_walking_a_deep_chain_from_deeper_down_raises_recursion_error(op, at_the_top):
    done = run_python(DEEP_WALK.format(op=op))
    assert done.returncode == 0, done.stderr[-2000:]
    top, deeper, afterwards = done.stdout.splitlines()
    assert top == f"at the top: {at_the_top}"
    assert deeper.startswith("deeper: RecursionError: maximum recursion depth exceeded")
    assert afterwards == "afterwards: []"  # the error ended the chain, as it would in Python


def test_dropping_a_long_chain_of_suspended_generators():
    # Each body holds the previous generator in a local: freeing the last one closes and frees
    # them all, one inside the other, unless the freeing is deferred (no limit is involved).
    done = run_python(f"""
        import velkor_models._vkrt_probe as p
        g = None
        for _ in range({DEPTH}):
            items = [g]
            g = p.each(items)
            next(g)
            items.clear()
        del g, items
        print("freed")
    """)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout == "freed\n"


# ---- 4. a function whose attributes were deleted or replaced ----

ATTRIBUTES = {
    "module-deleted": ("del p.simple.__module__", None),
    "module-not-text": ("p.simple.__module__ = 5", 5),
    "module-none": ("p.simple.__module__ = None", None),
}


@pytest.mark.parametrize(("change", "module"), ATTRIBUTES.values(), ids=ATTRIBUTES.keys())
def test_generator_of_a_function_with_changed_attributes(change, module):
    done = run_python(f"""
        import velkor_models._vkrt_probe as p
        {change}
        g = p.simple(2)
        print(repr(g.__module__), g.__name__, g.__qualname__, repr(g).split(" at ")[0], list(g))
        g = p.simple("bad")
        try:
            next(g)
        except TypeError:
            print("body error surfaces")
    """)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == [
        f"{module!r} simple simple <generator object simple [0, 1]",
        "body error surfaces",
    ]
