"""Verifies a written package in a fresh interpreter: every module imports, every model is fully
built (its validation schema, not just its class), no import cycle joins the modules, any module
can be imported first, on its own, without nesting its imports deeply, and every model makes an
instance from its defaults and minimal data for its required properties.

The interpreter imports the package under a name of its own, not the folder's, so that a package
that works only under one name is caught. It is started early (``Verifier.start``) and loads
pydantic while the run renders, and imports each module as soon as it is written, each after the
modules it imports, so that waiting for it costs the run little. That order is the friendliest
there is; what importing a module first would do is decided from the modules' import statements,
which is cheap: one interpreter per module would not be.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from collections.abc import Collection, Mapping
from pathlib import Path
from typing import IO

from velkor_models.generation.defaults import Sample
from velkor_models.generation.plan import CHAIN_DEPTH
from velkor_models.generation.write import GENERATED_MARKER

# How deep importing any one module first may nest its imports: below CHAIN_DEPTH levels of a
# chain, a module first loads the deeper modules it needs (see ``plan._plan_preloads``). One more
# level for that load, one for a model of a cycle imported first (its module re-exports from the
# shared one), and two for reaching a shared module through a re-export. Each nested import takes
# about seven frames of the interpreter's recursion limit.
MAX_NESTED_IMPORTS = CHAIN_DEPTH + 4

# Runs in the fresh interpreter: loads the runtime that every generated module imports, then
# reads one JSON object a line (stdin): the package, then modules to import as they are written,
# then the models to check. One JSON object out (stdout): the problems found. Each step is a
# function; main() runs them in order. Before each step that may take long it leaves a mark on
# stderr, and an empty mark once it is done, so that a check that never ends, or ends the
# interpreter, is reported with what it was doing.
_SCRIPT = r"""
import ast
import importlib
import json
import signal
import sys
import types
import typing
import warnings
from pathlib import Path
import pydantic, pydantic_core
import velkor_models.classes.model, velkor_models.classes.builder.validators.choice_checks
import velkor_models.classes.builder.validators.any_value
from velkor_models.classes.model import run_build

problems = []  # [model, message, the other models that fail with it]
# Each module imported so far -> None, or the module whose failure stopped it: its own name when
# importing it raised, another's when it imports a module that failed. A module that failed is
# never run again: it stays in sys.modules as None, so that what imports it fails at once.
imported = {}
failures = {}  # module -> why importing it failed
warned = {}  # module -> the warnings importing it raised
caught = []  # the warnings of importing a module, recorded by main()


def problem(model, message, also=()):
    problems.append([model, message, list(also)])


def mark(job, doing=""):
    print(job["mark"] + doing, file=sys.stderr, flush=True)


def place_package(job):
    # The package under a name that is not its folder's; its modules are found in out_dir, and
    # its __init__.py runs once the models are in (the one on disk may be an earlier run's).
    # Until then a model asked for through the package (custom code's `from . import Money`)
    # comes from the module the run planned for it.
    alias, planned = job["alias"], job["planned"]
    root = types.ModuleType(alias)
    root.__path__ = [job["out_dir"]]
    root.__file__ = str(Path(job["out_dir"]) / "__init__.py")

    def __getattr__(name):
        if name not in planned:
            raise AttributeError(name)
        return getattr(importlib.import_module(f"{alias}.{planned[name]}"), name)

    root.__getattr__ = __getattr__
    sys.modules[alias] = root
    return root


def package_module(job, name):
    # The package's module of that full name, if it is one of the package's modules.
    prefix = job["alias"] + "."
    return name[len(prefix):].partition(".")[0] if name and name.startswith(prefix) else None


def culprit(job, exc):
    # The module whose failure stopped an import: a failed module that it imports (it is not run
    # again), else the innermost of the package's modules that was running when it raised.
    if isinstance(exc, ImportError):
        stopped = imported.get(package_module(job, exc.name))
        if stopped is not None:
            return stopped, False
    innermost = None
    trace = exc.__traceback__
    while trace is not None:
        frame = trace.tb_frame
        if frame.f_code.co_name == "<module>":
            innermost = package_module(job, frame.f_globals.get("__name__")) or innermost
        trace = trace.tb_next
    return innermost, True


def import_written(job, full):
    try:
        importlib.import_module(full)
    except ModuleNotFoundError as exc:
        missing = package_module(job, exc.name)
        if missing is None or missing in imported:
            raise
        if not (Path(job["out_dir"]) / f"{missing}.py").exists():
            raise
        # Written after the import system last listed the folder, within the same tick of the
        # folder's clock, so that its listing looked current: it is listed again.
        importlib.invalidate_caches()
        importlib.import_module(full)


def load(job, module_name):
    if module_name in imported:
        return
    full = f"{job['alias']}.{module_name}"
    mark(job, "importing " + module_name)
    try:
        import_written(job, full)
        imported[module_name] = None
    except Exception as exc:
        root, raised = culprit(job, exc)
        root = root or module_name
        if raised:
            failures[root] = f"importing {job['package']}.{root} fails: {type(exc).__name__}: {exc}"
            imported[root] = root
            sys.modules[f"{job['alias']}.{root}"] = None
        imported[module_name] = root
        sys.modules[full] = None
    mark(job)
    warned[module_name] = [
        f"importing {job['package']}.{module_name} warns: "
        f"{warning.category.__name__}: {warning.message}"
        for warning in caught
    ]
    caught.clear()


def run_package_init(job, root):
    del root.__getattr__
    init = Path(job["out_dir"]) / "__init__.py"
    try:
        exec(compile(init.read_text(encoding="utf-8"), str(init), "exec"), root.__dict__)
    except Exception as exc:
        problem(None, f"importing {job['package']} fails: {type(exc).__name__}: {exc}")

def module_head(text):
    # The statements before the first class: a generated module makes its imports there, and only
    # there (classes, and the rebuilds after them, import nothing at the top level), and parsing a
    # large cycle's classes would cost more than the rest of this step.
    end = text.find("\nclass ")
    if end >= 0:
        try:
            return ast.parse(text[: end + 1]).body
        except SyntaxError:
            pass  # cut inside a string: the whole text says what it holds
    return ast.parse(text).body


def import_graph(job, models):
    # Each generated module's imports of the package's modules, in the order it makes them.
    out_dir = Path(job["out_dir"])
    texts = {}
    for path in sorted(out_dir.glob("*.py")):
        text = path.read_text(encoding="utf-8", errors="replace")
        if text.startswith(job["marker"]) and path.stem != "__init__":
            texts[path.stem] = text
    edges = {}
    for stem, text in texts.items():
        targets = edges[stem] = []
        try:
            statements = module_head(text)
        except SyntaxError:
            continue  # importing it says why
        for node in statements:
            if not isinstance(node, ast.ImportFrom) or node.level != 1:
                continue
            if node.module is not None:
                targets.append(node.module.partition(".")[0])
                continue
            for alias in node.names:  # a module, or a model through the package's __init__
                targets.append(alias.name if alias.name in texts else models.get(alias.name))
        edges[stem] = [target for target in targets if target in texts]
    return edges


def check_cycles(job, edges):
    state = {}
    for start in sorted(edges):
        if start in state:
            continue
        stack = [(start, iter(sorted(set(edges[start]))))]
        path = [start]
        state[start] = 1
        while stack:
            node, nxt = stack[-1]
            for target in nxt:
                if state.get(target) == 1:
                    cycle = path[path.index(target):] + [target]
                    problem(None, "the modules import each other in a cycle: " + " -> ".join(cycle))
                elif target not in state:
                    state[target] = 1
                    path.append(target)
                    stack.append((target, iter(sorted(set(edges[target])))))
                    break
            else:
                stack.pop()
                path.pop()
                state[node] = 2


def nesting(edges, first):
    # How deep importing `first` into a fresh interpreter nests imports, following the import
    # statements in the order Python runs them; the deepest chain of imports, outermost first.
    loaded = {first}
    stack = [(first, iter(edges[first]))]
    deepest = [first]
    while stack:
        for target in stack[-1][1]:
            if target not in loaded:
                loaded.add(target)
                stack.append((target, iter(edges[target])))
                if len(stack) > len(deepest):
                    deepest = [node for node, _ in stack]
                break
        else:
            stack.pop()
    return deepest


def check_first_imports(job, edges, models):
    # The package promises that any module imports first, on its own, whatever the depth of the
    # chain of models below it: the imports never nest deeper than the limit.
    for name, module_name in sorted(models.items()):
        if module_name not in edges:
            continue
        chain = nesting(edges, module_name)
        if len(chain) - 1 > job["max_nested"]:
            shown = " -> ".join(chain[:4] + ["..."] + chain[-2:])
            problem(
                name,
                f"importing {job['package']}.{module_name} first nests {len(chain) - 1} imports "
                f"(more than {job['max_nested']}): {shown}",
            )


def check_models(job, root, models):
    # Every model's module imports, once; a module that fails is reported once, with the models
    # it takes down (those it defines, and those of every module that imports it). A model built
    # at import is complete, with a validator; one built on first use is proven by build_deferred.
    package = job["package"]
    deferred = set(job["deferred"])
    down = {}  # failed module -> the models it takes down
    found = {}  # model -> its class, for the models whose module imported
    for name, module_name in sorted(models.items(), key=lambda item: item[1]):
        load(job, module_name)
        if imported[module_name] is not None:
            down.setdefault(imported[module_name], []).append(name)
            continue
        for message in warned[module_name]:
            problem(name, message)
        module = sys.modules[f"{job['alias']}.{module_name}"]
        if name in deferred:
            # Asked for through the package it would be built: its entry is what is checked.
            cls = getattr(module, name, None)
            if vars(root).get("__models__", {}).get(name) != module_name:
                problem(name, f"'from {package} import {name}' does not give {name}")
            elif cls is None:
                problem(name, f"{package}.{module_name} does not define {name}")
            else:
                found[name] = cls
            continue
        try:
            cls = getattr(root, name)
        except Exception as exc:
            problem(name, f"'from {package} import {name}' fails: {type(exc).__name__}: {exc}")
            continue
        if getattr(module, name, None) is not cls:
            problem(name, f"{package}.{name} is not the class of {package}.{module_name}")
        elif not cls.__pydantic_complete__:
            try:
                cls.model_rebuild(raise_errors=True)
                reason = "it was not fully defined after import"
            except Exception as exc:
                reason = f"{type(exc).__name__}: {exc}"
            problem(name, f"{name} is not fully built: {reason}")
        elif not isinstance(cls.__pydantic_validator__, pydantic_core.SchemaValidator):
            problem(name, f"{name} has no validator after import")
        else:
            found[name] = cls
    for module_name, names in sorted(down.items()):
        # The models of the module that failed first, then those that needed it.
        own = set(job["owners"].get(module_name, ()))
        names.sort(key=lambda name: (name not in own, name))
        problem(names[0], failures[module_name], names[1:])
    return found


def union_of(classes):
    # One schema that holds every class, each of its definitions once: a union whose member is
    # chosen by name (``choose``), so that each model validates on its own through it.
    chosen = []
    if len(classes) == 1:
        adapter = pydantic.TypeAdapter(next(iter(classes.values())))
        if not adapter.pydantic_complete:
            adapter.rebuild(raise_errors=True)
        return adapter, chosen, False
    members = tuple(typing.Annotated[cls, pydantic.Tag(name)] for name, cls in classes.items())
    union = typing.Annotated[
        typing.Union[members], pydantic.Discriminator(lambda value: chosen[-1])
    ]
    adapter = pydantic.TypeAdapter(union)
    if not adapter.pydantic_complete:  # a name that does not resolve: say which
        adapter.rebuild(raise_errors=True)
    return adapter, chosen, True


def build_deferred(job, classes):
    # The models built on first use, built all at once: one union of them all holds the classes
    # of a large cycle once, where building each model would build its own copy of them. When that
    # fails, the models whose own annotations do not resolve are named; else all of them fail.
    if not classes:
        return None
    mark(job, "building the models built on first use")
    try:
        with warnings.catch_warnings(record=True) as said:
            warnings.simplefilter("always")
            built = run_build(lambda: union_of(classes))
        for warning in said:
            problem(
                None,
                f"building the models built on first use warns: "
                f"{warning.category.__name__}: {warning.message}",
            )
    except Exception as exc:
        named = False
        for name, cls in classes.items():
            try:
                typing.get_type_hints(cls, vars(sys.modules[cls.__module__]))
            except Exception as hint:
                problem(name, f"{name} does not build: {type(hint).__name__}: {hint}")
                named = True
        if not named:
            names = sorted(classes)
            why = f"{type(exc).__name__}: {exc}"
            problem(names[0], f"the models built on first use do not build: {why}", names[1:])
        built = None
    mark(job)
    return built


class BuildTimeout(Exception):
    pass


def _out_of_time(signum, frame):
    raise BuildTimeout


def limit_memory(job):
    # Building instances may use this much more address space than the package took to import;
    # beyond it, allocation fails with MemoryError instead of taking the machine's memory.
    # Returns how to lift the limit again (nothing where the platform has no such limit).
    try:
        import resource
        with open("/proc/self/statm") as statm:
            used = int(statm.read().split()[0]) * resource.getpagesize()
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        limit = used + job["build_memory"]
        if hard != resource.RLIM_INFINITY:
            limit = min(limit, hard)
        if soft != resource.RLIM_INFINITY and soft < limit:
            return lambda: None
        resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    except (ImportError, OSError, ValueError):
        return lambda: None
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def build_instances(job, found, union, samples):
    # Constructing a model validates its defaults, and a default that builds models builds their
    # defaults in turn: one instance of each model, from minimal data, shows that this ends and
    # fits. The values made up for required properties may not fit (custom code may refuse what
    # it does not expect): a failure under one of their keys is not held against the model.
    # A model built on first use is made through the union of them all. Each build is bounded in
    # time and memory; a build that takes the interpreter down is named by the last mark.
    failed = {model for model, _, _ in problems}
    adapter, chosen, tagged = union if union is not None else (None, None, False)
    deferred = set(job["deferred"])
    previous = signal.signal(signal.SIGALRM, _out_of_time)
    lift = limit_memory(job)
    try:
        for name, sample in sorted(samples.items()):
            cls = found.get(name)
            if cls is None or name in failed or (name in deferred and adapter is None):
                continue
            mark(job, "building " + name)
            why = None
            signal.setitimer(signal.ITIMER_REAL, job["build_seconds"])
            try:
                if name in deferred:
                    chosen[:] = [name]
                    instance = adapter.validate_python(sample)
                    adapter.validate_python(adapter.dump_python(instance))
                else:
                    instance = cls.model_validate(sample)
                    cls.model_validate(instance.model_dump())
            except pydantic.ValidationError as exc:
                errors = []
                for error in exc.errors():
                    loc = error["loc"]
                    if name in deferred and tagged and loc and loc[0] == name:
                        loc = loc[1:]  # the union's member
                    if not loc or loc[0] not in sample:
                        errors.append((loc, error["msg"]))
                if errors:
                    loc, message = errors[0]
                    parts = [str(part) for part in loc]
                    if len(parts) > 6:  # a default that builds itself nests without end
                        parts = [*parts[:3], "...", *parts[-2:]]
                    where = ".".join(parts)
                    why = f"{where}: {message}" if where else message
            except BuildTimeout:
                why = f"it took over {job['build_seconds']:g} s"
            except MemoryError:
                why = "it ran out of memory"
            except RecursionError:
                why = "it recursed without end"
            except Exception as exc:
                why = f"{type(exc).__name__}: {exc}"
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
            if why is not None:
                problem(name, f"making an instance from its defaults fails: {why}")
    finally:
        lift()
        signal.signal(signal.SIGALRM, previous)
    mark(job)


def main(answer):
    global caught
    job = json.loads(sys.stdin.readline() or "null")
    if job is None:
        return
    root = place_package(job)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        # Modules arrive as they are written, in an order where each comes after what it imports.
        for line in sys.stdin:
            message = json.loads(line)
            if "models" in message:
                break
            for module_name in message["modules"]:
                load(job, module_name)
        else:
            return
        models = message["models"]
        run_package_init(job, root)
        edges = import_graph(job, models)
        check_cycles(job, edges)
        check_first_imports(job, edges, models)
        found = check_models(job, root, models)
    deferred = {name: cls for name, cls in found.items() if name in set(job["deferred"])}
    union = build_deferred(job, deferred)
    build_instances(job, found, union, message.get("samples", {}))
    print(json.dumps(problems), file=answer)


# What the package's modules print is not the answer: the answer goes to the real stdout.
answer, sys.stdout = sys.stdout, sys.stderr
main(answer)
"""


# How long the check may take once the run has written everything: a base, and an allowance
# per model.
CHECK_TIMEOUT = 60.0
CHECK_TIMEOUT_PER_MODEL = 0.5
# What making one instance of a model may take: a model whose defaults build without end runs
# out of one of them.
BUILD_SECONDS = 10.0
BUILD_MEMORY = 2 << 30
# What the check prints on its stderr before a step that may take long (what it does follows),
# and alone once the step is done.
_MARK = "velkor-models verify: "
_IMPORTING = "importing "
_BUILDING = "building "
_DEFERRED = "building the models built on first use"


@dataclass(frozen=True)
class VerifyProblem:
    """A model (None for the package as a whole) that the check found broken, and why; ``also``
    are the models that fail with it for the same reason, reported with it once."""

    model: str | None
    message: str
    also: tuple[str, ...] = ()


class Verifier:
    """A fresh interpreter that checks one written package.

    It starts early (``start``) and loads pydantic while the run renders; each module the run
    writes is handed to it at once (``written``), so that it imports the package while the run goes
    on; ``check`` then does what needs the whole package. Nothing the run hands it blocks the run,
    whatever the interpreter does meanwhile (custom code may never return).
    """

    def __init__(
        self,
        package: str,
        out_dir: Path,
        planned: dict[str, str],
        *,
        deferred: Collection[str] = (),
        owners: Mapping[str, list[str]] | None = None,
    ) -> None:
        """``planned``: class name -> module, for every model the run means to write;
        ``deferred``: the models built on first use; ``owners``: each module -> the models it
        defines or gives (a cycle's shared module defines all of its members)."""
        self._package = package
        self._deferred = sorted(deferred)
        self._owners = dict(owners or {})
        self._job = {
            "package": package,
            # Any name but the folder's: the package must not depend on the name it is placed as.
            "alias": f"_verified_{package.rpartition('.')[2]}",
            "out_dir": str(out_dir.resolve()),
            "planned": planned,
            "deferred": self._deferred,
            "owners": self._owners,
            "marker": GENERATED_MARKER,
            "max_nested": MAX_NESTED_IMPORTS,
            "build_seconds": BUILD_SECONDS,
            "build_memory": BUILD_MEMORY,
            "mark": _MARK,
        }
        self._process: subprocess.Popen[bytes] | None = None
        self._errors: IO[str] | None = None
        self._pending = bytearray()  # what the interpreter has not taken yet

    def start(self) -> None:
        """Starts the interpreter, if not yet started; it loads the runtime and waits."""
        if self._process is None:
            env = dict(os.environ)
            env.pop("PYTHONSTARTUP", None)
            # A file, not a pipe: what the package prints while nobody reads must not block it.
            self._errors = tempfile.TemporaryFile("w+", encoding="utf-8", errors="replace")
            self._process = subprocess.Popen(
                [sys.executable, "-X", "utf8", "-c", _SCRIPT],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=self._errors,
                env=env,
            )
            assert self._process.stdin is not None
            os.set_blocking(self._process.stdin.fileno(), False)
            self._send(self._job)

    def written(self, modules: list[str]) -> None:
        """Hands over modules just written, each after the modules it imports."""
        if self._process is not None:
            self._send({"modules": modules})

    def check(
        self, models: dict[str, str], samples: Mapping[str, Sample] | None = None
    ) -> list[VerifyProblem]:
        """Checks ``models`` (class name -> module) of the package; ``samples`` gives the data
        each model's instance is made from (none is made for a model without one)."""
        self.start()
        assert self._process is not None and self._process.stdin is not None
        assert self._errors is not None
        made_up = {name: sample.data for name, sample in (samples or {}).items()}
        self._pending += _line({"models": models, "samples": made_up})
        process, self._process = self._process, None
        assert process.stdin is not None
        os.set_blocking(process.stdin.fileno(), True)
        # Custom code runs when its module is imported; one that never returns must not hang
        # the command.
        timeout = CHECK_TIMEOUT + CHECK_TIMEOUT_PER_MODEL * len(models)
        try:
            out, _ = process.communicate(bytes(self._pending), timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            self._errors.seek(0)
            err = self._errors.read()
            self._errors.close()
            return [self._stuck(err, models, f"took over the check's {timeout:.0f} s")]
        try:
            found = json.loads(out.decode("utf-8", "replace"))
        except ValueError:
            self._errors.seek(0)
            err = self._errors.read()
            return [self._stopped(err, models, process.returncode)]
        finally:
            self._errors.close()
        return [VerifyProblem(model, message, tuple(also)) for model, message, also in found]

    def close(self) -> None:
        """Stops an interpreter that was started but has nothing to check."""
        if self._process is not None:
            process, self._process = self._process, None
            process.kill()
            process.communicate()
        if self._errors is not None:
            self._errors.close()

    def _send(self, message: object) -> None:
        """Hands over what the interpreter's input takes now; the rest waits for the next call."""
        assert self._process is not None and self._process.stdin is not None
        self._pending += _line(message)
        try:
            done = os.write(self._process.stdin.fileno(), self._pending)
        except BlockingIOError:
            return
        except OSError:  # it stopped: check() reports why
            self._pending.clear()
            return
        del self._pending[:done]

    def _stuck(self, err: str, models: Mapping[str, str], how: str) -> VerifyProblem:
        """A check that never ended, named by what it was doing."""
        doing = _doing(err)
        if doing.startswith(_IMPORTING):
            module = doing[len(_IMPORTING) :]
            return self._of_module(module, models, f"importing {self._package}.{module} {how}")
        if doing == _DEFERRED:
            names = sorted(set(self._deferred) & models.keys())
            return _on(names, f"building the models built on first use {how}")
        if doing.startswith(_BUILDING):
            model = doing[len(_BUILDING) :]
            return VerifyProblem(model, f"making an instance from its defaults {how}")
        return VerifyProblem(None, f"the check of the written package {how}")

    def _stopped(self, err: str, models: Mapping[str, str], status: int | None) -> VerifyProblem:
        """A check that ended without an answer, named by what it was doing."""
        lines = [line for line in err.splitlines() if not line.startswith(_MARK) and line.strip()]
        detail = lines[-1] if lines else ""
        if not detail:
            detail = "no output" if status is None or status >= 0 else f"killed by signal {-status}"
        if _doing(err):
            return self._stuck(err, models, f"stopped the check: {detail}")
        return VerifyProblem(None, f"the check of the written package failed: {detail}")

    def _of_module(self, module: str, models: Mapping[str, str], message: str) -> VerifyProblem:
        names = sorted(set(self._owners.get(module, ())) & models.keys())
        return _on(names, message) if names else VerifyProblem(None, message)


def _on(names: list[str], message: str) -> VerifyProblem:
    return VerifyProblem(names[0] if names else None, message, tuple(names[1:]))


def _line(message: object) -> bytes:
    return (json.dumps(message) + "\n").encode("utf-8")


def _doing(err: str) -> str:
    """What the check was doing when it stopped: its last mark, or "" when none was open."""
    marks = [line for line in err.splitlines() if line.startswith(_MARK)]
    return marks[-1][len(_MARK) :] if marks else ""
