"""`generate --watch` on the shop example: the time from saving a schema to its module being replaced.

Usage: .venv/bin/python bench/bench_watch.py [--saves N] [--no-verify]

Runs the installed command with --watch on a copy of examples/shop/app twice: following file
events (watchfiles, the "watch" extra) and polling (watchfiles hidden from it, as where it is not
installed). Each time it saves the Money schema N times, each save with one more property, and
waits for the run's summary line before the next save. A save's latency runs from the moment the
saved file is closed to the moment money.py is replaced (its inode changes, looked at every
millisecond). Prints the median, the 90th percentile and the maximum; the goal is under 0.5 s, an
absolute time, so the figures depend on the machine and on what else runs on it (check `uptime`).
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

EXAMPLE_APP = Path(__file__).resolve().parents[1] / "examples" / "shop" / "app"
GOAL = 0.5


def measure(events: bool, saves: int, verify: bool) -> list[float]:
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        app = Path(shutil.copytree(EXAMPLE_APP, work / "app"))
        out = work / "models"
        script = work / "watch.py"
        script.write_text(
            "import sys\n"
            + ("" if events else "sys.modules['watchfiles'] = None\n")
            + "from velkor_models.cli import main\n"
            "sys.exit(main(sys.argv[1:]))\n"
        )
        command = [sys.executable, str(script), "generate", str(app), "--out", str(out)]
        command += ["--watch", *([] if verify else ["--no-verify"])]
        process = subprocess.Popen(
            command,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
            env={**os.environ, "PYTHONUNBUFFERED": "1"},
        )
        assert process.stdout is not None
        try:
            _until(process, "watching ")
            schema_file = app / "config" / "money" / "model.json"
            module = out / "money.py"
            schema = json.loads(schema_file.read_text())
            latencies = []
            for save in range(saves):
                schema["properties"][f"note{save}"] = {"type": "string"}
                before = module.stat().st_ino
                with open(schema_file, "w") as file:
                    file.write(json.dumps(schema))
                saved = time.perf_counter()
                while module.stat().st_ino == before:
                    time.sleep(0.001)
                latencies.append(time.perf_counter() - saved)
                _until(process, "1 generated, ")
        finally:
            process.send_signal(signal.SIGINT)
            process.communicate(timeout=60)
    return latencies


def _until(process: subprocess.Popen[str], start: str) -> None:
    assert process.stdout is not None
    for line in process.stdout:
        if line.startswith(start):
            return
    sys.exit(f"the watch ended before printing {start!r}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--saves", type=int, default=20)
    parser.add_argument("--no-verify", dest="verify", action="store_false")
    args = parser.parse_args()
    print(
        f"save -> module replaced, shop example, {args.saves} saves, "
        f"verify {'on' if args.verify else 'off'} (goal < {GOAL * 1000:.0f} ms)"
    )
    for label, events in (("file events", True), ("polling", False)):
        found = measure(events, args.saves, args.verify)
        p90 = statistics.quantiles(found, n=10)[-1] if len(found) > 1 else found[0]
        print(
            f"  {label:<12} median {statistics.median(found) * 1000:4.0f} ms   "
            f"p90 {p90 * 1000:4.0f} ms   max {max(found) * 1000:4.0f} ms"
        )


if __name__ == "__main__":
    main()
