"""The command line on synthetic applications of many models, as a user runs it.

Usage: .venv/bin/python bench/bench_cli.py [--models 200 1000] [--repeat R] [--jobs N]
                                           [--graph tree|chain]

For each size, measures the median of R runs of the installed `velkor-models` in a subprocess:

- a cold generation (empty output directory) with --jobs 1 and with --jobs N, with the verify
  step and without it (the verify step's share of a cold run);
- a rerun with nothing changed, and --check on the unchanged package;
- importing the generated package and touching every model in a fresh interpreter, against
  importing pydantic alone;

and, in one in-process --jobs 1 run without verify, the share of each formatter (black, isort,
astor) in the run, timed where the forge calls them. Times depend on the machine and on what else
runs on it (check `uptime`); the ratios are what to compare between versions.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models", type=int, nargs="+", default=[200, 1000])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument(
        "--graph",
        choices=["tree", "chain"],
        default="tree",
        help="references to random earlier models (tree), or each group to the one before (chain)",
    )
    args = parser.parse_args()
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
