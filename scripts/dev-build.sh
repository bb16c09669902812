#!/usr/bin/env bash
# Build into another folder and lay out its test host there, for working on
# several builds at once:  scripts/dev-build.sh /tmp/b && ZORVAN_BUILD=/tmp/b pytest tests
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
out="${1:?usage: scripts/dev-build.sh BUILD_DIR [cmake options]}"
shift
py="${PYTHON:-.venv/bin/python}"
cmake -S . -B "$out" -DPython_EXECUTABLE="$(realpath "$py")" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
if ! cmake --build "$out" -j 4 >"$out/build.log" 2>&1; then
  grep -E 'error' "$out/build.log" >&2 || cat "$out/build.log" >&2
  exit 1
fi
grep -E 'warning' "$out/build.log" >&2 || true
rm -rf "$out/host"
cp -r standin "$out/host"
cmake --install "$out" --prefix "$out/host" >/dev/null
