#!/usr/bin/env bash
# What a user without a compiler gets: the wheel of `make wheel` (dist/) installed into a fresh
# virtual environment of another CPython (default 3.13) with nothing on PATH but that
# environment, wheels only. Without the generate extra, a package generated elsewhere works and
# generating names the extra; the stubs and typed modules check against the installed package;
# with the extra, the shipped example is generated and validated there.
set -euo pipefail
cd "$(dirname "$0")/.."
version=${VK_OTHER_PYTHON:-3.13}
wheels=(dist/velkor_models-*-cp312-abi3-manylinux*.whl)
[ -f "${wheels[0]}" ] || { echo "test_wheel: no wheel in dist/ (run make wheel)" >&2; exit 1; }
python=$(tools/find_python.sh "$version")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$python" -m venv "$tmp/venv"
isolated() { PATH="$tmp/venv/bin" "$@"; }
for cc in cc c++ gcc g++ clang; do
    if isolated command -v "$cc" >/dev/null 2>&1; then
        echo "test_wheel: a compiler ($cc) is on the isolated PATH" >&2
        exit 1
    fi
done
wheel=${wheels[0]}
# The bare package: what a service that only imports generated models installs. A package
# generated elsewhere works there, and generating says which extra it needs.
isolated python -m pip install -q --only-binary=:all: "$wheel"
isolated velkor-models --version
.venv/bin/velkor-models generate examples/shop/app --out "$tmp/pregenerated/models" --quiet
for formatter in astor black isort tqdm; do
    if isolated python -c "import $formatter" 2>/dev/null; then
        echo "test_wheel: $formatter is installed without the generate extra" >&2
        exit 1
    fi
done
isolated python examples/shop/try_models.py "$tmp/pregenerated/models"
if isolated velkor-models generate examples/shop/app --out "$tmp/bare/models" 2>"$tmp/err"; then
    echo "test_wheel: generate ran without the generate extra" >&2
    exit 1
fi
grep -q "pip install 'velkor_models\[generate\]'" "$tmp/err"
# With the extra, at the newest releases its ranges allow: generation works.
isolated python -m pip install -q --only-binary=:all: "$wheel[generate]"
isolated velkor-models generate examples/shop/app --out "$tmp/out/models"
isolated python examples/shop/try_models.py "$tmp/out/models"
# The stubs and the typed host modules as an installed (not editable) package
# presents them (the forge's stub needs the extra installed to compare with).
isolated python -m pip install -q --only-binary=:all: mypy types-tqdm
isolated python -m mypy.stubtest \
    velkor_models.classes.builder.ast_generator.model_forge \
    velkor_models.classes.builder.ast_generator.records \
    velkor_models.classes.builder.ast_generator.helpers.emit_checker_def \
    velkor_models.classes.builder.ast_generator.helpers.emit_literal_tree \
    velkor_models.classes.builder.validators.choice_checks \
    velkor_models.schemas.loaders.schema_dir_reader \
    velkor_models.schemas.loaders.choice_set_reader \
    velkor_models.schemas.loaders.asset_dir_reader \
    velkor_models.schemas.utils.model_digest \
    velkor_models.utils.files
(cd "$tmp" && PATH="$tmp/venv/bin" MYPY_CACHE_DIR="$tmp/.mypy" python -m mypy --strict \
    -p velkor_models.schemas -p velkor_models.generation -m velkor_models.cli)
echo "test_wheel: $wheel works on $(isolated python -c 'import sys; print(sys.version.split()[0])') without a compiler"
