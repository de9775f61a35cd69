#!/usr/bin/env bash
# Installs the Debian packages of the gates' tools when they are missing: clang-format-14,
# clang-tidy-14 and valgrind, each package named like its command. Does nothing when every
# tool is on PATH; otherwise needs root (our machines and CI run as root) and fails loudly when
# a tool still cannot be run afterwards. Usage: tools/ensure_tools.sh TOOL...
set -euo pipefail
missing=()
for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
[ ${#missing[@]} -eq 0 ] && exit 0

fail() {
    echo "ensure_tools: cannot install ${missing[*]}: $1" >&2
    exit 1
}
[ "$(id -u)" -eq 0 ] || fail "not root (install them with: apt-get install -y ${missing[*]})"
command -v apt-get >/dev/null 2>&1 || fail "no apt-get on this machine"
echo "ensure_tools: installing ${missing[*]}" >&2
log=$(mktemp)
trap 'rm -f "$log"' EXIT
export DEBIAN_FRONTEND=noninteractive
# The log is shown only on failure; the lock timeout rides out another apt run on the machine.
if ! { apt-get -o DPkg::Lock::Timeout=300 update -qq &&
    apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}"; } \
    </dev/null >"$log" 2>&1; then
    cat "$log" >&2
    fail "apt-get failed (its output is above)"
fi
for tool in "${missing[@]}"; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool is still not on PATH after apt-get"
done
