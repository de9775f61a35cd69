#!/usr/bin/env bash
# The suite on another CPython (default 3.13) against the very modules the dev build made with
# 3.12 (`make dev`): they are abi3, so the same binaries must pass there too. The dev build
# (probe module included) is packed as a wheel and installed, with the test extras, into
# .venv-<version>; pytest then runs from the source tree. Arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
version=${VK_OTHER_PYTHON:-3.13}
venv=.venv-$version
[ -x .venv/bin/python ] || make dev
if [ ! -x "$venv/bin/python" ]; then
    "$(tools/find_python.sh "$version")" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
fi
wheels=build/dev-wheel
rm -rf "$wheels"
# The same options as tools/dev_install.sh, so the dev build tree is reused as it is.
.venv/bin/python -m pip wheel -q --no-build-isolation --no-deps -w "$wheels" . \
    -Cbuild-dir=build/dev \
    -Ccmake.build-type=Debug \
    -Ccmake.define.VK_WERROR=ON \
    -Ccmake.define.VK_BUILD_PROBES=ON \
    -Ccmake.define.CMAKE_EXPORT_COMPILE_COMMANDS=ON
wheel=$(ls "$wheels"/velkor_models-*-cp312-abi3-*.whl)
"$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$wheel"
"$venv/bin/python" -m pip install -q "$wheel[generate,ruff,test]" -c constraints.txt
if [ $# -eq 0 ]; then
    set -- -q
fi
PYTHONDEVMODE=1 PYTHONFAULTHANDLER=1 "$venv/bin/python" -m pytest -p no:cacheprovider "$@"
