"""The command line on a synthetic application of many models with cycles, as a user runs it.

Usage: .venv/bin/python bench/bench_cli.py [--models N] [--repeat R]

Measures, each as the median of R runs of the installed `velkor-models` in a subprocess:

- a cold generation (empty output directory), with the verify step and without it: the verify
  step's share of a cold run;
- a rerun with nothing changed;
- importing the generated package and touching every model in a fresh interpreter, against
  the floor of importing pydantic and the generator's runtime alone.

Times depend on the machine; the shares and ratios are what to compare between versions.
"""

from __future__ import annotations

import argparse
import json
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def synthetic_application(root: Path, count: int) -> Path:
    """Models in cycles of 1 (self-reference) to 10, with extends, unions, arrays and options."""
    names = [f"Model{i:03d}" for i in range(count)]
    sizes = [1, 2, 3, 5, 10]
    groups, start, turn = [], 0, 0
    while start < count:
        size = sizes[turn % len(sizes)]
        groups.append(names[start : start + size])
        start, turn = start + size, turn + 1
    (root / "options").mkdir(parents=True)
    (root / "options" / "levels.json").write_text(
        json.dumps({"name": "levels", "options": ["low", "mid", "high"]})
    )
    for index, group in enumerate(groups):
        for position, name in enumerate(group):
            following = group[(position + 1) % len(group)]
            earlier = groups[index - 1][0] if index else None
            properties = {
                "id": {"type": "string"},
                "title": {"type": "string", "default": "untitled"},
                "count": {"type": "integer", "default": 0},
                "ratio": {"type": "number"},
                "level": {"type": "string", "options_set": "levels", "default": "low"},
                "tags": {"type": "array", "items": "string", "default": []},
                "created": {"type": "datetime"},
                "next": {"type": [following, "Reference"]},
                "many": {"type": "array", "items": following},
            }
            if earlier:
                properties["earlier"] = {"type": earlier}
            schema = {"name": name, "properties": properties, "required": ["id"]}
            if position == 1 and earlier:
                schema["extends"] = earlier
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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    command = [str(Path(sys.executable).with_name("velkor-models")), "generate"]

    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        app = synthetic_application(work / "app", args.models)
        out = work / "models"

        def cold(*flags: str) -> float:
            shutil.rmtree(out, ignore_errors=True)
            return _timed([*command, str(app), "--out", str(out), "--quiet", *flags])

        times: dict[str, list[float]] = {
            "cold": [],
            "cold --no-verify": [],
            "rerun": [],
            "import floor": [],
            "import": [],
        }
        touch = "import models\nfor name in models.__all__:\n    getattr(models, name)\n"
        floor = "import pydantic, velkor_models.classes.model, velkor_utils.models.enums\n"
        for _ in range(args.repeat):
            times["cold --no-verify"].append(cold("--no-verify"))
            times["cold"].append(cold())
            times["rerun"].append(_timed([*command, str(app), "--out", str(out), "--quiet"]))
            times["import floor"].append(_timed([sys.executable, "-c", floor], cwd=work))
            times["import"].append(_timed([sys.executable, "-c", touch], cwd=work))
        cycles = len(list(out.glob("_cycle_*.py")))

    median = {name: statistics.median(values) for name, values in times.items()}
    print(f"{args.models} models ({cycles} cycle modules), median of {args.repeat} runs")
    for name, value in median.items():
        print(f"  {name:<18} {value * 1000:8.0f} ms")
    verify = median["cold"] - median["cold --no-verify"]
    print(f"verify step: {verify * 1000:.0f} ms, {verify / median['cold']:.1%} of a cold run")
    print(f"rerun / cold: {median['rerun'] / median['cold']:.3f}")
    models_import = median["import"] - median["import floor"]
    print(
        f"package import beyond the floor: {models_import * 1000:.0f} ms "
        f"({median['import'] / median['import floor']:.2f} x the floor)"
    )


if __name__ == "__main__":
    main()
