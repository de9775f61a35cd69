"""A generated package needs pydantic and the package's runtime only: the formatters, which
generation needs, are the "generate" extra, and their absence is explained where it matters."""

import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import velkor_models.cli as cli

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "shop"
# Makes the extra's modules unimportable, as in an environment that installed the bare package.
WITHOUT_EXTRA = (
    "import sys\nfor name in ('astor', 'black', 'isort', 'tqdm'):\n    sys.modules[name] = None\n"
)


def _python(code: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    script = WITHOUT_EXTRA + textwrap.dedent(code)
    return subprocess.run([sys.executable, "-c", script], cwd=cwd, capture_output=True, text=True)


def test_a_generated_package_works_without_the_formatters(tmp_path):
    out = tmp_path / "models"
    assert cli.main(["generate", str(EXAMPLE / "app"), "--out", str(out), "--quiet"]) == 0
    shutil.copy(EXAMPLE / "try_models.py", tmp_path)
    used = _python(
        """
        sys.argv = ["try_models.py", "models"]
        exec(compile(open("try_models.py").read(), "try_models.py", "exec"))
        """,
        tmp_path,
    )
    assert used.returncode == 0, used.stderr
    assert "review r-1: 1 reply, answering a Review" in used.stdout


@pytest.mark.parametrize(
    "code, expected",
    [
        (
            "from velkor_models.cli import main\nsys.exit(main(['generate', 'app', '--out', 'm']))",
            "generating models needs the 'generate' extra, which is not installed (missing: astor, "
            "black, isort, tqdm): pip install 'velkor_models[generate]'",
        ),
        (
            "import velkor_models.classes.builder.ast_generator.model_forge",
            "generating models needs the formatters of the 'generate' extra: "
            "pip install 'velkor_models[generate]'",
        ),
    ],
    ids=["command-line", "forge"],
)
def test_generation_without_the_extra_names_it(tmp_path, code, expected):
    done = _python(code, tmp_path)
    assert done.returncode != 0
    assert expected in done.stderr
