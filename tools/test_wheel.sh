#!/usr/bin/env bash
# What a user without a compiler gets: the wheel of `make wheel` (dist/) installed into a fresh
# virtual environment of another CPython (default 3.13) with nothing on PATH but that
# environment, wheels only, then the shipped example run there: generate the shop's models and
# validate an order against them.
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
isolated python -m pip install -q --only-binary=:all: "${wheels[0]}"
isolated velkor-models --version
isolated velkor-models generate examples/shop/app --out "$tmp/out/models"
isolated python examples/shop/try_models.py "$tmp/out/models"
echo "test_wheel: ${wheels[0]} works on $(isolated python -c 'import sys; print(sys.version.split()[0])') without a compiler"
