"""Verifies a written package in a fresh interpreter: every module imports, every model is fully
built (its validation schema, not just its class), and no import cycle joins the modules.

The package's modules import each other without a cycle, so a module that imports in a run over
all of them imports first, on its own, too: one interpreter checks them all. The interpreter is
started early (``Verifier.start``) and loads pydantic while the run renders, and imports each
module as soon as it is written, so that waiting for it costs the run little.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import IO

# Runs in the fresh interpreter: loads the runtime that every generated module imports, then
# reads one JSON object a line (stdin): the package, then modules to import as they are written,
# then the models to check. One JSON object out (stdout): the problems found.
_SCRIPT = r"""
import importlib, json, re, sys, types, warnings
from pathlib import Path
import pydantic, pydantic_core
import velkor_models.classes.model, velkor_models.classes.builder.validators.choice_checks
import velkor_models.classes.builder.validators.any_value

# What the package's modules print is not the answer: the answer goes to the real stdout.
answer, sys.stdout = sys.stdout, sys.stderr
job = json.loads(sys.stdin.readline() or "null")
if job is None:
    sys.exit(0)
package, out_dir = job["package"], Path(job["out_dir"])
problems = []

def problem(model, message):
    problems.append([model, message])

# The package itself is executed last, once its __init__.py is the one this run wrote; until then
# it only gives its modules their place.
parts = package.split(".")
if len(parts) > 1 and out_dir.parts[-len(parts):] == tuple(parts):
    sys.path.insert(0, str(out_dir.parents[len(parts) - 1]))
for end in range(1, len(parts)):
    name = ".".join(parts[:end])
    try:
        importlib.import_module(name)
    except ImportError:
        parent = types.ModuleType(name)
        parent.__path__ = []
        sys.modules[name] = parent
# The package itself, its submodules found in out_dir; its __init__.py runs once the models are in.
root = types.ModuleType(package)
root.__path__ = [str(out_dir)]
root.__file__ = str(out_dir / "__init__.py")
sys.modules[package] = root
if len(parts) > 1:
    setattr(sys.modules[".".join(parts[:-1])], parts[-1], root)

imported = {}  # module -> the problems of importing it

def load(module_name):
    where = f"{package}.{module_name}"
    found = []
    try:
        importlib.import_module(where)
    except Exception as exc:
        found.append(f"importing {where} fails: {type(exc).__name__}: {exc}")
    for warning in caught:
        found.append(f"importing {where} warns: {warning.category.__name__}: {warning.message}")
    caught.clear()
    imported[module_name] = found

with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    # Modules arrive as they are written, in an order where each comes after what it imports.
    for line in sys.stdin:
        job = json.loads(line)
        if "models" in job:
            break
        for module_name in job["modules"]:
            load(module_name)
    else:
        sys.exit(0)
    models = job["models"]
    try:
        init = out_dir / "__init__.py"
        exec(compile(init.read_text(encoding="utf-8"), str(init), "exec"), root.__dict__)
    except Exception as exc:
        problem(None, f"importing {package} fails: {type(exc).__name__}: {exc}")

    edges = {}
    pattern = re.compile(r"^\s*(?:from|import)\s+" + re.escape(package) + r"\.(\w+)", re.M)
    for path in sorted(out_dir.glob("*.py")):
        edges[path.stem] = set(pattern.findall(path.read_text(encoding="utf-8")))
    state = {}
    for start in sorted(edges):
        stack = [(start, iter(sorted(edges[start])))]
        path = [start]
        state[start] = 1
        while stack:
            node, nxt = stack[-1]
            for target in nxt:
                if state.get(target) == 1 and target in edges:
                    cycle = path[path.index(target):] + [target]
                    problem(None, "the modules import each other in a cycle: " + " -> ".join(cycle))
                elif target in edges and target not in state:
                    state[target] = 1
                    path.append(target)
                    stack.append((target, iter(sorted(edges[target]))))
                    break
            else:
                stack.pop()
                path.pop()
                state[node] = 2

    for name, module_name in sorted(models.items(), key=lambda item: item[1]):
        where = f"{package}.{module_name}"
        if module_name not in imported:
            load(module_name)
        for message in imported[module_name]:
            problem(name, message)
        if imported[module_name] and where not in sys.modules:
            continue
        module = sys.modules[where]
        try:
            cls = getattr(sys.modules[package], name)
        except Exception as exc:
            problem(name, f"'from {package} import {name}' fails: {type(exc).__name__}: {exc}")
            continue
        if getattr(module, name, None) is not cls:
            problem(name, f"{package}.{name} is not the class of {where}")
        elif not cls.__pydantic_complete__:
            try:
                cls.model_rebuild(raise_errors=True)
                reason = "it was not fully defined after import"
            except Exception as exc:
                reason = f"{type(exc).__name__}: {exc}"
            problem(name, f"{name} is not fully built: {reason}")
        elif not isinstance(cls.__pydantic_validator__, pydantic_core.SchemaValidator):
            problem(name, f"{name} has no validator after import")
print(json.dumps(problems), file=answer)
"""


# How long the check may take once the run has written everything: a base, and an allowance
# per model.
CHECK_TIMEOUT = 60.0
CHECK_TIMEOUT_PER_MODEL = 0.5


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

    def __init__(self, package: str, out_dir: Path) -> None:
        self._job = {"package": package, "out_dir": str(out_dir.resolve())}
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

    def check(self, models: dict[str, str]) -> list[VerifyProblem]:
        """Checks ``models`` (class name -> module) of the package."""
        self.start()
        assert self._process is not None and self._errors is not None
        self._send({"models": models})
        process, self._process = self._process, None
        # Custom code runs when its module is imported; one that never returns must not hang
        # the command.
        timeout = CHECK_TIMEOUT + CHECK_TIMEOUT_PER_MODEL * len(models)
        try:
            out, _ = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            self._errors.close()
            return [VerifyProblem(None, f"importing the written package took over {timeout:.0f} s")]
        except ValueError:  # stdin was closed by a failed write: the interpreter is gone
            out = process.stdout.read() if process.stdout else ""
            process.wait()
        try:
            found = json.loads(out)
        except ValueError:
            self._errors.seek(0)
            err = self._errors.read().strip()
            detail = err.splitlines()[-1] if err else "no output"
            return [VerifyProblem(None, f"the check of the written package failed: {detail}")]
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
