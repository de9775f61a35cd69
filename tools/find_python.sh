#!/usr/bin/env bash
# Prints a CPython interpreter of the version asked for (default 3.12, the oldest supported):
# one on PATH, else the newest of that version that pyenv holds. Usage: find_python.sh [3.13]
set -euo pipefail
want=${1:-3.12}
for cand in "python$want" python3 python; do
    if exe=$(command -v "$cand" 2>/dev/null) &&
        "$exe" -c "import sys; sys.exit(sys.version_info[:2] != tuple(map(int, '$want'.split('.'))))" 2>/dev/null; then
        echo "$exe"
        exit 0
    fi
done
root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
for exe in $(ls -d "$root"/versions/"$want".*/bin/python"$want" 2>/dev/null | sort -V -r); do
    echo "$exe"
    exit 0
done
echo "no CPython $want found (install one, e.g. with pyenv)" >&2
exit 1
