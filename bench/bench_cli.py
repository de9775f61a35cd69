"""The command line on synthetic applications of many models, as a user runs it.

Usage: .venv/bin/python bench/bench_cli.py [--models 200 1000] [--repeat R] [--jobs N]
                                           [--graph tree|chain|cycle-heavy]
       .venv/bin/python bench/bench_cli.py --setup-peer

For each size, measures the median of R runs of the installed `velkor-models` in a subprocess:

- a cold generation (empty output directory) with --jobs 1 and with --jobs N, with the verify
  step and without it (the verify step's share of a cold run);
- a rerun with nothing changed, and --check on the unchanged package;
- importing the generated package and touching every model in a fresh interpreter, against
  importing pydantic alone;

and, in one in-process --jobs 1 run without verify, the share of each formatter (black, isort,
astor) in the run, timed where the forge calls them. Times depend on the machine and on what else
runs on it (check `uptime`); the ratios are what to compare between versions.

With ``--graph cycle-heavy`` it runs the two cycle-heavy graphs of ``../shared/bench-graphs``
instead (``--models`` picks 200, 1000 or both; ``--graphs DIR`` points elsewhere), each unpacked
into a scratch directory, and compares this command (black, verify on; ``--formatter ruff``,
verify on and off; ``--check``) with the peer generator ``datamodel-code-generator`` run on the
graph's ``schema.json`` into one file, once with its ruff formatters and once with black and
isort, when the peer is installed in the benchmark's own environment ``.venv-bench`` (made by
``--setup-peer``; it is never a dependency of this project). It also compares importing the
generated models with importing the peer's output, and the time per model of the larger graph
with the smaller one. The variants of one round run one after another in an order that turns
from round to round, and each figure is the median over the rounds, so that a machine whose load
changes during the run weighs on every variant alike. Each command's CPU time (its own and that
of the processes it waited for) is shown beside its wall time: on a busy machine it moves less.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parents[1]
# The peer generator lives in an environment of its own, next to the project's .venv.
PEER_VENV = ROOT / ".venv-bench"
PEER_REQUIREMENTS = ["datamodel-code-generator[ruff]==0.111.0", "ruff==0.17.7"]
GRAPHS = ROOT.parent / "shared" / "bench-graphs"

CUSTOM_CODE = (
    "import math\n\n"
    "def score(self) -> float:\n"
    "    return math.sqrt(len(self.tags or [])) + (self.count or 0)\n"
)


def synthetic_application(root: Path, count: int, graph: str = "tree") -> Path:
    """Models in realistic proportions: most stand alone (a third of those refer to themselves),
    the rest in cycles of 2 to 10; every model has a reference to an earlier model, a union with
    Reference, an array, an option set with a default; one in four extends an earlier model, one
    in five has custom code with an import.

    The earlier model is, with ``graph="tree"``, one drawn at random (the same draw every time),
    so that a model reaches a handful of others through its references, as in an application's
    object graph; with ``graph="chain"``, the first of the group just before, so that every model
    reaches every earlier one: the worst case for pydantic, which builds each model a model
    reaches into that model's own validator.
    """
    draw = random.Random(count)
    names = [f"Model{i:04d}" for i in range(count)]
    sizes = [1, 1, 2, 1, 1, 3, 1, 1, 5, 1, 1, 10]
    groups, start, turn = [], 0, 0
    while start < count:
        size = sizes[turn % len(sizes)]
        groups.append(names[start : start + size])
        start, turn = start + size, turn + 1
    (root / "options").mkdir(parents=True)
    (root / "options" / "levels.json").write_text(
        json.dumps({"name": "levels", "options": ["low", "mid", "high"]})
    )
    serial = 0
    for index, group in enumerate(groups):
        for position, name in enumerate(group):
            serial += 1
            if not index:
                earlier = None
            elif graph == "chain":
                earlier = groups[index - 1][0]
            else:
                earlier = groups[draw.randrange(index)][0]
            properties: dict[str, dict[str, object]] = {
                "id": {"type": "string"},
                "title": {"type": "string", "default": "untitled"},
                "count": {"type": "integer", "default": 0},
                "ratio": {"type": "number"},
                "level": {"type": "string", "options_set": "levels", "default": "low"},
                "tags": {"type": "array", "items": "string", "default": []},
                "created": {"type": "datetime"},
            }
            if len(group) > 1 or serial % 3 == 0:
                following = group[(position + 1) % len(group)]
                properties["next"] = {"type": [following, "Reference"]}
                properties["many"] = {"type": "array", "items": following}
            if earlier:
                properties["earlier"] = {"type": [earlier, "Reference"]}
            schema: dict[str, object] = {"name": name, "properties": properties, "required": ["id"]}
            if earlier and serial % 4 == 1 and position == 0:
                schema["extends"] = earlier
            if serial % 5 == 0:
                schema["custom_code"] = CUSTOM_CODE
            folder = root / "config" / name.lower()
            folder.mkdir(parents=True)
            (folder / "model.json").write_text(json.dumps(schema))
    return root


def _timed(args: list[str], cwd: Path | None = None) -> float:
    started = time.perf_counter()
    done = subprocess.run(args, cwd=cwd, capture_output=True, text=True)
    elapsed = time.perf_counter() - started
    if done.returncode != 0:
        sys.exit(f"{' '.join(args)} failed:\n{done.stdout}\n{done.stderr}")
    return elapsed


# Runs in a fresh interpreter: one in-process --jobs 1 run without verify, with the forge's
# formatters timed where the forge looks them up (its module namespace, at every call).
_SHARES = r"""
import sys, time
from velkor_models.classes.builder.ast_generator import model_forge
spent = {"black": 0.0, "isort": 0.0, "astor": 0.0}

class Timed:
    def __init__(self, name, module, function):
        self._name, self._module, self._function = name, module, function
    def __getattr__(self, attr):
        found = getattr(self._module, attr)
        if attr != self._function:
            return found
        def timed(*args, **kwargs):
            started = time.perf_counter()
            try:
                return found(*args, **kwargs)
            finally:
                spent[self._name] += time.perf_counter() - started
        return timed

model_forge.black = Timed("black", model_forge.black, "format_str")
model_forge.isort = Timed("isort", model_forge.isort, "code")
model_forge.astor = Timed("astor", model_forge.astor, "to_source")
from velkor_models.cli import main
started = time.perf_counter()
main(["generate", sys.argv[1], "--out", sys.argv[2], "--quiet", "--no-verify", "--jobs", "1"])
total = time.perf_counter() - started
print(" ".join(f"{name}={value / total:.3f}" for name, value in spent.items()))
"""


def measure(count: int, repeat: int, jobs: int, graph: str) -> dict[str, float]:
    command = [str(Path(sys.executable).with_name("velkor-models")), "generate"]
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        app = synthetic_application(work / "app", count, graph)
        out = work / "models"
        run = [*command, str(app), "--out", str(out), "--quiet"]

        def cold(*flags: str) -> float:
            shutil.rmtree(out, ignore_errors=True)
            return _timed([*run, *flags])

        times: dict[str, list[float]] = {
            "cold --jobs 1": [],
            "cold --jobs 1 --no-verify": [],
            f"cold --jobs {jobs}": [],
            f"cold --jobs {jobs} --no-verify": [],
            "rerun": [],
            "--check": [],
            "import pydantic": [],
            "import package": [],
        }
        touch = "import models\nfor name in models.__all__:\n    getattr(models, name)\n"
        for _ in range(repeat):
            times["cold --jobs 1 --no-verify"].append(cold("--jobs", "1", "--no-verify"))
            times["cold --jobs 1"].append(cold("--jobs", "1"))
            times[f"cold --jobs {jobs} --no-verify"].append(
                cold("--jobs", str(jobs), "--no-verify")
            )
            times[f"cold --jobs {jobs}"].append(cold("--jobs", str(jobs)))
            times["rerun"].append(_timed([*run, "--jobs", str(jobs)]))
            times["--check"].append(_timed([*run, "--check"]))
            times["import pydantic"].append(_timed([sys.executable, "-c", "import pydantic"]))
            times["import package"].append(_timed([sys.executable, "-c", touch], cwd=work))
        cycles = len(list(out.glob("_cycle_*.py")))
        shutil.rmtree(out)
        shares = (
            subprocess.run(
                [sys.executable, "-c", _SHARES, str(app), str(out)],
                capture_output=True,
                text=True,
                check=True,
            )
            .stdout.splitlines()[-1]
            .split()
        )
    median = {name: statistics.median(values) for name, values in times.items()}
    cold1, coldn = median["cold --jobs 1"], median[f"cold --jobs {jobs}"]
    print(f"{count} models ({cycles} cycle modules, {graph} graph), median of {repeat} runs")
    for name, value in median.items():
        print(f"  {name:<28} {value * 1000:8.0f} ms  {value / count * 1000:6.2f} ms/model")
    verify_n = coldn - median[f"cold --jobs {jobs} --no-verify"]
    verify_1 = cold1 - median["cold --jobs 1 --no-verify"]
    print(f"  --jobs {jobs} / --jobs 1, cold:        {coldn / cold1:.3f}  (target <= 0.55)")
    print(f"  rerun / cold --jobs 1:             {median['rerun'] / cold1:.3f}  (target <= 0.12)")
    print(f"  --check / cold --jobs 1:           {median['--check'] / cold1:.3f}  (target <= 0.12)")
    print(
        f"  import package / import pydantic:  "
        f"{median['import package'] / median['import pydantic']:.2f}"
    )
    print(
        f"  verify step share of a cold run:   {verify_1 / cold1:.1%} (--jobs 1), "
        f"{verify_n / coldn:.1%} (--jobs {jobs}); target <= 15%"
    )
    print(f"  formatter shares of a --jobs 1 run without verify: {' '.join(shares)}")
    return median


# ---- the cycle-heavy graphs, against the peer ----


class Failed(Exception):
    """A measured command failed or took too long; the table says so instead of a time."""


# The generators run as installed: each tool's own modules compiled once and read from their
# cache (pip compiles the peer's when it installs it; ours, in an editable install, are compiled
# by their first run). A shell that turns the cache off would make every run of ours compile its
# modules again, about 0.1 s, and none of the peer's.
_TOOL_ENV = {key: value for key, value in os.environ.items() if key != "PYTHONDONTWRITEBYTECODE"}


def _timed_or_failed(
    args: list[str], cwd: Path | None, timeout: float, env: dict[str, str] | None = None
) -> tuple[float, float]:
    """Wall time and CPU time (the command and every process it waited for) of one command."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.perf_counter()
    try:
        done = subprocess.run(
            args, cwd=cwd, capture_output=True, text=True, timeout=timeout, env=env or _TOOL_ENV
        )
    except subprocess.TimeoutExpired as exc:
        raise Failed(f"over {timeout:.0f} s") from exc
    elapsed = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        last = (done.stderr.strip() or done.stdout.strip() or "no output").splitlines()[-1]
        raise Failed(f"exit {done.returncode}: {last[:160]}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return elapsed, cpu


def setup_peer() -> None:
    """Creates .venv-bench with the peer generator (and nothing of this project)."""
    python = subprocess.run(
        [str(ROOT / "tools" / "find_python.sh"), "3.12"], capture_output=True, text=True, check=True
    ).stdout.strip()
    if not (PEER_VENV / "bin" / "python").exists():
        subprocess.run([python, "-m", "venv", str(PEER_VENV)], check=True)
    pip = [str(PEER_VENV / "bin" / "python"), "-m", "pip", "install", "-q"]
    subprocess.run([*pip, *PEER_REQUIREMENTS], check=True)
    print(f"the peer is installed in {PEER_VENV}")


def _peer() -> Path | None:
    peer = PEER_VENV / "bin" / "datamodel-codegen"
    return peer if peer.exists() else None


def _unpack(graphs: Path, count: int, into: Path) -> Path:
    archive = graphs / f"cycle-heavy-{count}.tar.gz"
    with tarfile.open(archive) as tar:
        tar.extractall(into, filter="data")
    found = next(into.glob("*/schema.json"), None)
    if found is None:
        sys.exit(f"{archive} holds no schema.json")
    return found.parent


# Importing the generated models in a fresh interpreter. Ours: every module of the package (the
# models built on first use are not built yet), or that and a first use of BenchRoot, which reaches
# the graph's large cycle, or building every model (each through the package, each its own
# validator). The peer's module builds every model as it is imported.
_IMPORT_OURS = (
    "import importlib, models\n"
    "for module in sorted(set(models.__models__.values())):\n"
    "    importlib.import_module('models.' + module)\n"
)
_USE_ONE = "{module}.BenchRoot.model_validate({{'items': []}})\n"
_BUILD_OURS = "import models\nfor name in models.__all__:\n    getattr(models, name)\n"
# The peer's module with the recursion limit raised and a large stack: the only way it imports
# when its cycle is too large for the default limit.
_RAISED = (
    "import sys, threading\n"
    "sys.setrecursionlimit(200000)\n"
    "threading.stack_size(1 << 30)\n"
    "thread = threading.Thread(target=lambda: __import__('peer'))\n"
    "thread.start()\n"
    "thread.join()\n"
    "assert 'peer' in sys.modules\n"
)


def measure_graph(
    count: int, repeat: int, graphs: Path, verify_max: int, build_all_max: int, timeout: float
) -> dict[str, Any]:
    """Medians of each variant on the cycle-heavy graph of ``count`` models (or why it failed)."""
    ours = [str(Path(sys.executable).with_name("velkor-models")), "generate"]
    peer = _peer()
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        graph = _unpack(graphs, count, work / "graph")
        models = graph.parent.parent / "ours" / "models"
        models.parent.mkdir()
        peer_dir = work / "peer"
        peer_dir.mkdir()
        run = [*ours, str(graph / "app"), "--out", str(models), "--quiet"]

        written_with: list[str] = []  # the formatter of the package in ``models``, if any

        def cold(*flags: str) -> tuple[float, float]:
            shutil.rmtree(models, ignore_errors=True)
            written_with[:] = []
            timed = _timed_or_failed([*run, *flags], None, timeout)
            written_with[:] = ["ruff" if "ruff" in flags else "black"]
            return timed

        def check(formatter: str) -> tuple[float, float]:
            # --check compares with what the formatter would write: a package it wrote, unchanged.
            if written_with != [formatter]:
                cold("--formatter", formatter, "--no-verify")
            return _timed_or_failed([*run, "--check", "--formatter", formatter], None, timeout)

        def peer_run(*formatters: str) -> tuple[float, float]:
            assert peer is not None
            target = peer_dir / "peer.py"
            target.unlink(missing_ok=True)
            command = [str(peer), "--input", str(graph / "schema.json"), "--input-file-type"]
            command += ["jsonschema", "--output", str(target), "--output-model-type"]
            command += ["pydantic_v2.BaseModel", "--formatters", *formatters]
            return _timed_or_failed(command, None, timeout)

        # The generated code is imported as a first import after generating: compiled from its
        # text, on both sides (the check of our written package may have left a cache of it).
        def import_ours(code: str) -> tuple[float, float]:
            if not written_with:
                cold("--formatter", "ruff", "--no-verify")
            shutil.rmtree(models / "__pycache__", ignore_errors=True)
            command = [sys.executable, "-B", "-c", code]
            return _timed_or_failed(command, models.parent, timeout)

        def import_peer(code: str) -> tuple[float, float]:
            if not (peer_dir / "peer.py").exists():
                peer_run("ruff-check", "ruff-format")
            shutil.rmtree(peer_dir / "__pycache__", ignore_errors=True)
            return _timed_or_failed([sys.executable, "-B", "-c", code], peer_dir, timeout)

        variants: dict[str, Any] = {}
        if count <= verify_max:
            variants["ours black, verify"] = lambda: cold()
            variants["ours ruff, verify"] = lambda: cold("--formatter", "ruff")
        variants["ours ruff, --no-verify"] = lambda: cold("--formatter", "ruff", "--no-verify")
        variants["ours black, --no-verify"] = lambda: cold("--no-verify")
        variants["ours black --check, unchanged"] = lambda: check("black")
        variants["ours ruff --check, unchanged"] = lambda: check("ruff")
        if peer is not None:
            variants["peer ruff, one file"] = lambda: peer_run("ruff-check", "ruff-format")
            variants["peer black+isort, one file"] = lambda: peer_run("black", "isort")
        variants["import ours"] = lambda: import_ours(_IMPORT_OURS)
        variants["import ours, use BenchRoot"] = lambda: import_ours(
            "import models\n" + _USE_ONE.format(module="models")
        )
        if count <= build_all_max:
            variants["import ours, build every model"] = lambda: import_ours(_BUILD_OURS)
        if peer is not None:
            variants["import peer"] = lambda: import_peer("import peer\n")
            variants["import peer, use BenchRoot"] = lambda: import_peer(
                "import peer\n" + _USE_ONE.format(module="peer")
            )
            variants["import peer, limit raised"] = lambda: import_peer(_RAISED)

        times: dict[str, list[tuple[float, float]]] = {name: [] for name in variants}
        failed: dict[str, str] = {}
        names = list(variants)
        for round_ in range(repeat):
            # The order turns each round, so that no variant always runs first or last.
            shift = round_ % len(names)
            for name in names[shift:] + names[:shift]:
                if name in failed:
                    continue
                try:
                    times[name].append(variants[name]())
                except Failed as exc:
                    failed[name] = str(exc)
        result: dict[str, Any] = {"models": len(list((graph / "app" / "config").iterdir()))}
    for name, measured in times.items():
        if measured:
            result[name] = tuple(statistics.median(m[i] for m in measured) for i in (0, 1))
    result.update(failed)
    return result


def report_graphs(results: dict[int, dict[str, Any]], repeat: int, load: list[float]) -> None:
    load.append(os.getloadavg()[0])
    print(
        f"cycle-heavy graphs, median of {repeat} rounds; wall and CPU time (the command and the "
        f"processes it waited for); load average {load[0]:.2f} at the start, {load[1]:.2f} at "
        f"the end, on {os.cpu_count()} cores"
    )
    for result in results.values():
        count = result["models"]
        assert isinstance(count, int)
        print(f"\n{count} models")
        for name, value in result.items():
            if name == "models":
                continue
            if isinstance(value, str):
                print(f"  {name:<32} failed: {value}")
            else:
                wall, cpu = value
                print(
                    f"  {name:<32} {wall * 1000:8.0f} ms  {wall / count * 1000:6.2f} ms/model"
                    f"  (CPU {cpu * 1000:6.0f} ms)"
                )

        def ratio(a: str, b: str, target: str, invert: bool = False) -> None:
            x, y = result.get(a), result.get(b)
            if isinstance(x, tuple) and isinstance(y, tuple):
                if invert:
                    x, y, a, b = y, x, b, a
                print(f"  {a} / {b}: {x[0] / y[0]:.2f}  (CPU {x[1] / y[1]:.2f}; {target})")

        ratio("ours ruff, verify", "peer ruff, one file", "target <= 1.0")
        ratio("ours ruff, --no-verify", "peer ruff, one file", "target <= 0.5")
        ratio("ours black, verify", "peer black+isort, one file", "target <= 1.0")
        ratio("ours black, verify", "ours black --check, unchanged", "target >= 8")
        ratio("ours ruff, verify", "ours ruff --check, unchanged", "target >= 8")
        ratio("import ours", "import peer", "target <= 1.0")
        ratio("import ours, use BenchRoot", "import peer, use BenchRoot", "target < 1.0")
        ratio("import ours, use BenchRoot", "import peer, limit raised", "target < 1.0")
        ratio("import ours, build every model", "import peer", "")
        for formatter in ("black", "ruff"):
            with_it = result.get(f"ours {formatter}, verify")
            without = result.get(f"ours {formatter}, --no-verify")
            if isinstance(with_it, tuple) and isinstance(without, tuple):
                share = [(with_it[i] - without[i]) / with_it[i] for i in (0, 1)]
                print(
                    f"  verify's share of a cold run, {formatter}: {share[0]:.1%} "
                    f"(CPU {share[1]:.1%}; target <= 25%)"
                )
    sizes = sorted(results)
    if len(sizes) > 1:
        small, large = results[sizes[0]], results[sizes[-1]]
        n_small, n_large = small["models"], large["models"]
        assert isinstance(n_small, int) and isinstance(n_large, int)
        print(
            f"\ntime per model, {n_large} against {n_small} models (target <= 1.5 for cold runs):"
        )
        for name, value in large.items():
            other = small.get(name)
            if isinstance(value, tuple) and isinstance(other, tuple):
                per = [(value[i] / n_large) / (other[i] / n_small) for i in (0, 1)]
                print(f"  {name:<32} {per[0]:.2f}  (CPU {per[1]:.2f})")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models", type=int, nargs="+", default=[200, 1000])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument(
        "--graph",
        choices=["tree", "chain", "cycle-heavy"],
        default="tree",
        help="references to random earlier models (tree), or each group to the one before (chain), "
        "or the shared cycle-heavy graphs, against the peer generator (cycle-heavy)",
    )
    parser.add_argument(
        "--graphs", type=Path, default=GRAPHS, help="where the graphs' archives are"
    )
    parser.add_argument(
        "--verify-max",
        type=int,
        default=1000,
        help="cycle-heavy: the largest graph whose cold runs verify",
    )
    parser.add_argument(
        "--build-all-max",
        type=int,
        default=200,
        help="cycle-heavy: the largest graph whose every model is built after import, each its "
        "own validator (it grows with the square of the cycle: 30 s and 3.5 GB at 1000 models)",
    )
    parser.add_argument(
        "--timeout", type=float, default=120, help="cycle-heavy: seconds one command may take"
    )
    parser.add_argument(
        "--setup-peer",
        action="store_true",
        help=f"create {PEER_VENV.name} with the peer generator, then stop",
    )
    args = parser.parse_args()
    if args.setup_peer:
        setup_peer()
        return
    if args.graph == "cycle-heavy":
        if _peer() is None:
            print(f"the peer is not installed (bench/bench_cli.py --setup-peer): ours only")
        load = [os.getloadavg()[0]]
        results = {
            count: measure_graph(
                count, args.repeat, args.graphs, args.verify_max, args.build_all_max, args.timeout
            )
            for count in args.models
        }
        report_graphs(results, args.repeat, load)
        return
    per_model = {}
    for count in args.models:
        median = measure(count, args.repeat, args.jobs, args.graph)
        per_model[count] = median["cold --jobs 1"] / count
    if len(per_model) > 1:
        smallest, largest = min(per_model), max(per_model)
        print(
            f"cold time per model, {largest} against {smallest} models: "
            f"{per_model[largest] / per_model[smallest]:.2f} (target <= 1)"
        )


if __name__ == "__main__":
    main()
