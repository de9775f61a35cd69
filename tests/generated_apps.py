"""Helpers of the tests that generate packages: an application from schemas, a run of the command
line in this process, and code run beside a generated package in a fresh interpreter."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import velkor_models.cli as cli


def make_app(root: Path, *schemas: dict, options: dict | None = None) -> Path:
    for schema in schemas:
        folder = root / "config" / schema["name"].lower()
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "model.json").write_text(json.dumps(schema))
    for name, values in (options or {}).items():
        (root / "options").mkdir(exist_ok=True)
        (root / "options" / f"{name}.json").write_text(
            json.dumps({"name": name, "options": values})
        )
    return root


def generate(app: Path, out: Path, *args: str, capsys) -> tuple[int, str, str]:
    status = cli.main(["generate", str(app), "--out", str(out), *args])
    captured = capsys.readouterr()
    return status, captured.out, captured.err


def in_fresh_interpreter(out: Path, code: str) -> str:
    """Runs ``code`` beside the package ``out`` in a new interpreter, warnings as errors."""
    done = subprocess.run(
        [sys.executable, "-W", "error", "-c", textwrap.dedent(code)],
        cwd=out.parent,
        capture_output=True,
        text=True,
        env={**os.environ, "PYTHONPATH": str(out.parent)},
    )
    assert done.returncode == 0, done.stderr
    return done.stdout
