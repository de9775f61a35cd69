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
from collections.abc import Mapping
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
# function; main() runs them in order.
_SCRIPT = r"""
import ast
import importlib
import json
import signal
import sys
import types
import warnings
from pathlib import Path
import pydantic, pydantic_core
import velkor_models.classes.model, velkor_models.classes.builder.validators.choice_checks
import velkor_models.classes.builder.validators.any_value

problems = []
imported = {}  # module -> the problems of importing it
caught = []  # the warnings of importing a module, recorded by main()


def problem(model, message):
    problems.append([model, message])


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


def load(job, module_name):
    where = f"{job['package']}.{module_name}"
    found = []
    try:
        importlib.import_module(f"{job['alias']}.{module_name}")
    except Exception as exc:
        found.append(f"importing {where} fails: {type(exc).__name__}: {exc}")
    for warning in caught:
        found.append(f"importing {where} warns: {warning.category.__name__}: {warning.message}")
    caught.clear()
    imported[module_name] = found


def run_package_init(job, root):
    del root.__getattr__
    init = Path(job["out_dir"]) / "__init__.py"
    try:
        exec(compile(init.read_text(encoding="utf-8"), str(init), "exec"), root.__dict__)
    except Exception as exc:
        problem(None, f"importing {job['package']} fails: {type(exc).__name__}: {exc}")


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
            statements = ast.parse(text).body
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
    package = job["package"]
    for name, module_name in sorted(models.items(), key=lambda item: item[1]):
        where = f"{job['alias']}.{module_name}"
        if module_name not in imported:
            load(job, module_name)
        for message in imported[module_name]:
            problem(name, message)
        if imported[module_name] and where not in sys.modules:
            continue
        module = sys.modules[where]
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


def build_instances(job, root, models, samples):
    # Constructing a model validates its defaults, and a default that builds models builds their
    # defaults in turn: one instance of each model, from minimal data, shows that this ends and
    # fits. The values made up for required properties may not fit (custom code may refuse what
    # it does not expect): a failure under one of their keys is not held against the model.
    # Each build is bounded in time and memory; a build that takes the interpreter down is named
    # by the last mark on stderr.
    failed = {model for model, _ in problems}
    previous = signal.signal(signal.SIGALRM, _out_of_time)
    lift = limit_memory(job)
    try:
        for name, sample in sorted(samples.items()):
            if name not in models or name in failed:
                continue
            cls = getattr(root, name, None)
            if cls is None:
                continue
            print(job["build_mark"] + name, file=sys.stderr, flush=True)
            why = None
            signal.setitimer(signal.ITIMER_REAL, job["build_seconds"])
            try:
                instance = cls.model_validate(sample)
                cls.model_validate(instance.model_dump())
            except pydantic.ValidationError as exc:
                errors = [e for e in exc.errors() if not e["loc"] or e["loc"][0] not in sample]
                if errors:
                    parts = [str(part) for part in errors[0]["loc"]]
                    if len(parts) > 6:  # a default that builds itself nests without end
                        parts = [*parts[:3], "...", *parts[-2:]]
                    where = ".".join(parts)
                    why = f"{where}: {errors[0]['msg']}" if where else errors[0]["msg"]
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
    print(job["build_mark"], file=sys.stderr, flush=True)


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
        check_models(job, root, models)
        build_instances(job, root, models, message.get("samples", {}))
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
# The line on the check's stderr before each model's instance is built, and once after the last.
_BUILD_MARK = "velkor-models verify: building "


@dataclass(frozen=True)
class VerifyProblem:
    """A model (None for the package as a whole) that the check found broken, and why."""

    model: str | None
    message: str


class Verifier:
    """A fresh interpreter that checks one written package.

    It starts early (``start``) and loads pydantic while the run renders; each module the run
    writes is handed to it at once (``written``), so that it imports the package while the run goes
    on; ``check`` then does what needs the whole package.
    """

    def __init__(self, package: str, out_dir: Path, planned: dict[str, str]) -> None:
        """``planned``: class name -> module, for every model the run means to write."""
        self._job = {
            "package": package,
            # Any name but the folder's: the package must not depend on the name it is placed as.
            "alias": f"_verified_{package.rpartition('.')[2]}",
            "out_dir": str(out_dir.resolve()),
            "planned": planned,
            "marker": GENERATED_MARKER,
            "max_nested": MAX_NESTED_IMPORTS,
            "build_seconds": BUILD_SECONDS,
            "build_memory": BUILD_MEMORY,
            "build_mark": _BUILD_MARK,
        }
        self._process: subprocess.Popen[str] | None = None
        self._errors: IO[str] | None = None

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
                text=True,
                env=env,
            )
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
        assert self._process is not None and self._errors is not None
        made_up = {name: sample.data for name, sample in (samples or {}).items()}
        self._send({"models": models, "samples": made_up})
        process, self._process = self._process, None
        # Custom code runs when its module is imported; one that never returns must not hang
        # the command.
        timeout = CHECK_TIMEOUT + CHECK_TIMEOUT_PER_MODEL * len(models)
        try:
            out, _ = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            self._errors.seek(0)
            building = _building(self._errors.read())
            self._errors.close()
            if building is not None:
                why = f"making an instance from its defaults took over the check's {timeout:.0f} s"
                return [VerifyProblem(building, why)]
            return [VerifyProblem(None, f"importing the written package took over {timeout:.0f} s")]
        except ValueError:  # stdin was closed by a failed write: the interpreter is gone
            out = process.stdout.read() if process.stdout else ""
            process.wait()
        try:
            found = json.loads(out)
        except ValueError:
            self._errors.seek(0)
            err = self._errors.read().strip()
            return [_stopped(err, process.returncode)]
        finally:
            self._errors.close()
        return [VerifyProblem(model, message) for model, message in found]

    def close(self) -> None:
        """Stops an interpreter that was started but has nothing to check."""
        if self._process is not None:
            process, self._process = self._process, None
            process.kill()
            process.communicate()
        if self._errors is not None:
            self._errors.close()

    def _send(self, message: object) -> None:
        assert self._process is not None and self._process.stdin is not None
        try:
            self._process.stdin.write(json.dumps(message) + "\n")
            self._process.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass  # it stopped: check() reports why


def _building(err: str) -> str | None:
    """The model whose instance the check was making when it stopped, if it was making one."""
    marks = [line for line in err.splitlines() if line.startswith(_BUILD_MARK)]
    if marks and marks[-1] != _BUILD_MARK:
        return marks[-1][len(_BUILD_MARK) :]
    return None


def _stopped(err: str, status: int | None) -> VerifyProblem:
    """What a check that gave no answer says, naming the model whose instance it was making."""
    lines = [line for line in err.splitlines() if not line.startswith(_BUILD_MARK)]
    detail = lines[-1] if lines else ""
    if not detail:
        detail = "no output" if status is None or status >= 0 else f"killed by signal {-status}"
    model = _building(err)
    if model is not None:
        why = f"making an instance from its defaults stopped the check: {detail}"
        return VerifyProblem(model, why)
    return VerifyProblem(None, f"the check of the written package failed: {detail}")
