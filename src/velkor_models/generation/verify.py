"""Verifies a written package in a fresh interpreter: every module imports, every model is fully
built (its validation schema, not just its class), and no import cycle joins the modules.

The package's modules import each other without a cycle, so a module that imports in a run over
all of them imports first, on its own, too: one interpreter checks them all. The interpreter is
started early (``Verifier.start``) and loads pydantic while the run renders, so that waiting for
it costs the run little.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

# Runs in the fresh interpreter: loads the runtime that every generated module imports, then
# waits for the package to check. One JSON object in (stdin), one out (stdout).
_SCRIPT = r"""
import importlib, importlib.util, json, re, sys, types, warnings
from pathlib import Path
import pydantic, pydantic_core
import velkor_models.classes.model, velkor_models.classes.builder.validators.choice_checks
import velkor_models.classes.builder.validators.any_value

job = json.loads(sys.stdin.read() or "null")
if job is None:
    sys.exit(0)
package, out_dir, models = job["package"], Path(job["out_dir"]), job["models"]
problems = []

def problem(model, message):
    problems.append([model, message])

parts = package.split(".")
if out_dir.parts[-len(parts):] == tuple(parts):
    sys.path.insert(0, str(out_dir.parents[len(parts) - 1]))
else:
    for end in range(1, len(parts)):
        parent = types.ModuleType(".".join(parts[:end]))
        parent.__path__ = []
        sys.modules.setdefault(parent.__name__, parent)
    spec = importlib.util.spec_from_file_location(
        package, out_dir / "__init__.py", submodule_search_locations=[str(out_dir)])
    module = importlib.util.module_from_spec(spec)
    sys.modules[package] = module
    spec.loader.exec_module(module)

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

with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    for name, module_name in sorted(models.items(), key=lambda item: item[1]):
        where = f"{package}.{module_name}"
        try:
            module = importlib.import_module(where)
        except Exception as exc:
            problem(name, f"importing {where} fails: {type(exc).__name__}: {exc}")
            continue
        for warning in caught:
            problem(name, f"importing {where} warns: {warning.category.__name__}: {warning.message}")
        caught.clear()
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
print(json.dumps(problems))
"""


# How long the check may take: a base, and an allowance per model.
CHECK_TIMEOUT = 60.0
CHECK_TIMEOUT_PER_MODEL = 0.5


@dataclass(frozen=True)
class VerifyProblem:
    """A model (None for the package as a whole) that the check found broken, and why."""

    model: str | None
    message: str


class Verifier:
    """A fresh interpreter that checks one written package."""

    def __init__(self) -> None:
        self._process: subprocess.Popen[str] | None = None

    def start(self) -> None:
        """Starts the interpreter, if not yet started; it loads the runtime and waits."""
        if self._process is None:
            env = dict(os.environ)
            env.pop("PYTHONSTARTUP", None)
            self._process = subprocess.Popen(
                [sys.executable, "-X", "utf8", "-c", _SCRIPT],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
                env=env,
            )

    def check(self, package: str, out_dir: Path, models: dict[str, str]) -> list[VerifyProblem]:
        """Checks ``models`` (class name -> module) of the package written in ``out_dir``."""
        self.start()
        assert self._process is not None
        job = {"package": package, "out_dir": str(out_dir.resolve()), "models": models}
        # Custom code runs when its module is imported; one that never returns must not hang
        # the command.
        timeout = CHECK_TIMEOUT + CHECK_TIMEOUT_PER_MODEL * len(models)
        try:
            out, err = self._process.communicate(json.dumps(job), timeout=timeout)
        except subprocess.TimeoutExpired:
            self.close()
            return [VerifyProblem(None, f"importing the written package took over {timeout:.0f} s")]
        self._process = None
        try:
            found = json.loads(out)
        except ValueError:
            detail = err.strip().splitlines()[-1] if err.strip() else "no output"
            return [VerifyProblem(None, f"the check of the written package failed: {detail}")]
        return [VerifyProblem(model, message) for model, message in found]

    def close(self) -> None:
        """Stops an interpreter that was started but has nothing to check."""
        if self._process is not None:
            process, self._process = self._process, None
            process.kill()
            process.communicate()
