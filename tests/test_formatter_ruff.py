"""The formatters: with --formatter ruff, ruff formats the generated modules and sorts their imports,
many modules per ruff process, instead of black and isort once per class."""

import importlib
import json
import shutil
import stat
import subprocess
import sys
from pathlib import Path

import pytest

import velkor_models.generation.ruff_format as ruff_format
import velkor_models.generation.workers as generation_workers

EXAMPLE_APP = Path(__file__).resolve().parents[1] / "examples" / "shop" / "app"
# Custom code whose method imports out of order (they must keep their order: only the module's
# import block is sorted) and a conditional expression too long for one line.
CUSTOM_CODE = (
    "import math\n"
    "\n"
    "def describe(self) -> str:\n"
    "    import sys\n"
    "    import os\n"
    "    kind = 'a rather long description of nothing in particular' if self.next is None else "
    "'another long description' if math.pi > 3 else 'short'\n"
    "    return kind + os.sep + sys.platform\n"
)


def _app(root: Path) -> Path:
    """The shop example, with cycles of one to five models (one with a base inside its cycle)
    and custom code that imports inside a method."""
    shutil.copytree(EXAMPLE_APP, root)
    for i in range(15):
        group = i - i % 5
        schema: dict = {
            "name": f"N{i}",
            "properties": {"next": {"type": [f"N{group + (i + 1) % 5}", "Reference"]}},
        }
        if i % 5 == 1:
            schema["extends"] = f"N{group}"
        if i % 7 == 0:
            schema["custom_code"] = CUSTOM_CODE
        (root / "config" / f"n{i}").mkdir(parents=True)
        (root / "config" / f"n{i}" / "model.json").write_text(json.dumps(schema))
    return root


@pytest.fixture
def app(tmp_path):
    return _app(tmp_path / "app")


def _texts(out: Path) -> dict[str, str]:
    return {path.name: path.read_text() for path in sorted(out.glob("*.py"))}


def _model_modules(out: Path) -> list[Path]:
    """The modules ruff formats: those that define classes (not the re-exports, not the index
    and the static files, which the generator writes formatted)."""
    return [p for p in sorted(out.glob("*.py")) if "\nclass " in p.read_text()]


def _ruff(*args: object) -> subprocess.CompletedProcess[str]:
    command = [ruff_format.ruff_binary(), *map(str, args), "--no-cache"]
    return subprocess.run(command, capture_output=True, text=True)


def test_ruff_output_imports_and_is_the_same_in_every_run(app, tmp_path, run, monkeypatch):
    """Deterministic, byte-identical across --jobs (workers forked or spawned), importable (the
    verify step imports every module and builds every model), and ruff's own formatting."""
    monkeypatch.setattr(generation_workers, "MIN_PARALLEL_MODULES", 0)  # workers for any run
    results = {}
    for label, jobs, start in [("one", 1, None), ("again", 1, None), ("fork", 3, "fork")] + [
        ("spawn", 3, "spawn")
    ]:
        if start is not None:
            monkeypatch.setattr(generation_workers, "start_method", lambda start=start: start)
        out = tmp_path / label / "models"
        status, stdout, err = run(
            "generate", app, "--out", out, "--jobs", jobs, "--formatter", "ruff"
        )
        assert (status, err) == (0, ""), err
        assert stdout.splitlines()[-1] == "25 generated, 0 unchanged, 0 skipped, 0 failed"
        results[label] = (stdout.replace(str(out), "OUT"), _texts(out))
    assert results["one"] == results["again"] == results["fork"] == results["spawn"]

    out = tmp_path / "one" / "models"
    modules = _model_modules(out)
    assert len(modules) == 12  # the shop's eight and its cycle, and three cycles of five
    # ruff leaves the text as it is: it is formatted, and its import block sorted, with the
    # settings of the generator ...
    settings = tmp_path / "ruff.toml"
    settings.write_text(ruff_format.SETTINGS)
    formatted = _ruff("format", "--check", "--config", settings, *modules)
    assert formatted.returncode == 0, formatted.stdout + formatted.stderr
    unsorted = _ruff(
        "check", "--select", "I", "--output-format=json", "--config", settings, *modules
    )
    found = json.loads(unsorted.stdout)
    # ... but for the imports inside the custom code's method, which keep their order.
    nested = []
    for finding in found:
        lines = Path(finding["filename"]).read_text().splitlines()
        first_class = next(i for i, line in enumerate(lines) if line.startswith("class "))
        assert finding["location"]["row"] > first_class + 1, finding
        nested.append((Path(finding["filename"]).name, finding["code"]))
    assert sorted(nested) == [(f"_cycle_n{i}.py", "I001") for i in (0, 10, 5)]
    assert "        import sys\n        import os\n" in (out / "_cycle_n0.py").read_text()

    sys.path.insert(0, str(out.parent))
    try:
        models = importlib.import_module("models")
        order = models.Order(id="o-1", customer={"id": "c-1"}, lines=[])
        assert models.Order.model_validate_json(order.model_dump_json()) == order
        assert models.N0(next=None).describe().startswith("a rather long description")
    finally:
        sys.path.remove(str(out.parent))
        for name in [m for m in sys.modules if m == "models" or m.startswith("models.")]:
            del sys.modules[name]


def test_the_formatter_is_a_recorded_input(app, tmp_path, run, monkeypatch):
    out = tmp_path / "models"
    assert run("generate", app, "--out", out, "--no-verify")[0] == 0
    modules = {p.name for p in _model_modules(out)}

    def no_ruff():
        raise AssertionError("ruff was started")

    # An unchanged package is checked without formatting anything; with the other formatter,
    # every module that defines classes would change (and nothing else).
    with monkeypatch.context() as patched:
        patched.setattr(ruff_format, "ruff_binary", no_ruff)
        status, stdout, _ = run("generate", app, "--out", out, "--check", "--formatter", "ruff")
        assert status == 1
        changed = {line.split("/")[-1] for line in stdout.splitlines()[:-1]}
        assert changed == modules and all(
            line.startswith("changed ") for line in stdout.splitlines()[:-1]
        )

    # Switching regenerates those modules; then the check with ruff finds nothing, without ruff.
    status, stdout, _ = run("generate", app, "--out", out, "--formatter", "ruff", "--no-verify")
    assert (status, stdout.splitlines()[-1]) == (
        0,
        "25 generated, 0 unchanged, 0 skipped, 0 failed",
    )
    with monkeypatch.context() as patched:
        patched.setattr(ruff_format, "ruff_binary", no_ruff)
        assert run("generate", app, "--out", out, "--check", "--formatter", "ruff")[0] == 0
    assert run("generate", app, "--out", out, "--check")[0] == 1

    # --diff renders with ruff: what it shows is what the next run writes.
    schema = json.loads((app / "config" / "money" / "model.json").read_text())
    schema["properties"]["note"] = {"type": "string"}
    (app / "config" / "money" / "model.json").write_text(json.dumps(schema))
    before = (out / "money.py").read_text()
    status, stdout, _ = run("generate", app, "--out", out, "--diff", "--formatter", "ruff")
    assert status == 1 and "+    note: Optional[str] = None\n" in stdout
    assert run("generate", app, "--out", out, "--formatter", "ruff", "--no-verify")[0] == 0
    after = (out / "money.py").read_text()
    diff = [
        line[1:]
        for line in stdout.splitlines()
        if line[:1] in "+-" and line[:3] not in ("+++", "---")
    ]
    assert sorted(diff) == sorted(
        [line for line in before.splitlines() if line not in after.splitlines()]
        + [line for line in after.splitlines() if line not in before.splitlines()]
    )


def _fake_ruff(tmp_path: Path, script: str) -> str:
    """A ruff executable that runs ``script`` (sh) with the file arguments in "$@"."""
    path = tmp_path / "fake-ruff"
    path.write_text("#!/bin/sh\n" + script)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


_TEXTS = {
    "good": "import os\n\n\nclass A:\n    x = os.sep\n",
    "bad": "import sys\n\n\nclass B:\n    Boom = sys.platform\n",
}


@pytest.mark.parametrize(
    "script, expected",
    [
        (  # ruff names the file it failed on: that module alone fails
            'for f; do grep -q Boom "$f" 2>/dev/null && echo "error: Failed to format $f: boom" >&2'
            "; done; exit 2\n",
            {"good": _TEXTS["good"], "bad": "ruff: error: Failed to format the module: boom"},
        ),
        (  # an error that names no file stops the whole batch
            "echo 'error: out of memory' >&2; exit 2\n",
            dict.fromkeys(_TEXTS, "ruff: ruff format failed: error: out of memory"),
        ),
    ],
    ids=["one-file", "whole-batch"],
)
def test_a_ruff_error_fails_the_modules_it_names(tmp_path, script, expected):
    # The fake ruff changes no file; its "check" finds nothing, its "format" runs the script.
    ruff = _fake_ruff(tmp_path, 'case "$1" in check) echo "[]"; exit 0;; esac\n' + script)
    done = ruff_format.FormatJob(dict(_TEXTS), ruff).finish()
    assert {key: getattr(value, "message", value) for key, value in done.items()} == expected


def test_a_ruff_that_fails_fails_every_model_with_the_cause(app, tmp_path, run, monkeypatch):
    monkeypatch.setattr(ruff_format, "SETTINGS", ruff_format.SETTINGS + "no-such-setting = 1\n")
    out = tmp_path / "models"
    status, stdout, err = run("generate", app, "--out", out, "--formatter", "ruff")
    assert (status, stdout.splitlines()[-1]) == (
        1,
        "0 generated, 0 unchanged, 0 skipped, 25 failed",
    )
    first = err.splitlines()[0]
    assert (
        first.startswith(f"error: {app / 'config'}")
        and "ruff" in first
        and "no-such-setting" in first
    )
    assert _model_modules(out) == []


def test_ruff_without_its_extra_is_named(app, tmp_path, run, monkeypatch):
    monkeypatch.setitem(sys.modules, "ruff", None)  # as in an environment without the extra
    status, _, err = run("generate", app, "--out", tmp_path / "models", "--formatter", "ruff")
    assert status == 2
    assert "--formatter ruff needs the 'ruff' extra" in err
    assert "pip install 'velkor_models[generate,ruff]'" in err


@pytest.mark.parametrize("formatter", ["black", "ruff"])
def test_the_text_does_not_depend_on_the_working_directory(
    app, tmp_path, run, monkeypatch, formatter
):
    """isort, left to itself, counts packages in the working directory as first-party: run beside
    one that the custom code imports, that import would get a section of its own."""
    schema = json.loads((app / "config" / "money" / "model.json").read_text())
    schema["custom_code"] = (
        "from helpers import tools\n\ndef helper(self) -> object:\n    return tools\n"
    )
    (app / "config" / "money" / "model.json").write_text(json.dumps(schema))
    texts = []
    for where in ("elsewhere", "beside"):
        out = tmp_path / where / "shop"
        out.mkdir(parents=True)
        if where == "beside":
            (out.parent / "helpers").mkdir()
            (out.parent / "helpers" / "__init__.py").write_text("")
        monkeypatch.chdir(out.parent)
        assert run("generate", app, "--out", out, "--formatter", formatter, "--no-verify")[0] == 0
        texts.append(_texts(out))
    assert texts[0] == texts[1]
    # With pydantic, as when it runs elsewhere.
    assert "\nfrom helpers import tools\nfrom pydantic import Field\n" in texts[0]["money.py"]


def test_the_formatter_setting_applies_to_runs_and_checks(app, tmp_path, run, monkeypatch):
    (tmp_path / "pyproject.toml").write_text('[tool.velkor-models]\nformatter = "ruff"\n')
    monkeypatch.chdir(tmp_path)
    out = tmp_path / "models"
    assert run("generate", app, "--out", out, "--no-verify")[0] == 0
    assert run("generate", app, "--out", out, "--check")[0] == 0
    assert run("generate", app, "--out", out, "--check", "--formatter", "black")[0] == 1
