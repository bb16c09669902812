#!/usr/bin/env bash
# Build the module, lay out a test host (standin/ plus the installed module)
# in build/host, and run the test suite there. Extra arguments go to pytest.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT="$(pwd)"

say() { printf '[test.sh] %s\n' "$*"; }
die() { printf '[test.sh] %s\n' "$*" >&2; exit 1; }

# True when $1 (a command name or a path) runs as Python 3.12.
is_py312() {
    command -v "$1" >/dev/null 2>&1 || return 1
    "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 12) else 1)' >/dev/null 2>&1
}

find_python312() {
    local cand proot
    if is_py312 python3.12; then
        command -v python3.12
        return 0
    fi
    if command -v pyenv >/dev/null 2>&1; then
        proot="$(pyenv root 2>/dev/null || true)"
        if [ -n "$proot" ]; then
            for cand in "$proot"/versions/3.12*/bin/python3.12; do
                if is_py312 "$cand"; then echo "$cand"; return 0; fi
            done
        fi
    fi
    for cand in /root/.pyenv/versions/3.12*/bin/python3.12; do
        if is_py312 "$cand"; then echo "$cand"; return 0; fi
    done
    return 1
}

PY312="$(find_python312)" || die "no Python 3.12 interpreter found"
say "python 3.12: $PY312"

VENV="$ROOT/.venv"
VPY="$VENV/bin/python"
if ! is_py312 "$VPY"; then
    say "creating .venv"
    rm -rf "$VENV"
    "$PY312" -m venv "$VENV"
fi

say "installing test requirements"
"$VPY" -m pip install --quiet --disable-pip-version-check -r requirements-test.txt

# Any cmake on PATH that runs and is new enough will do; otherwise put one
# in the venv.
cmake_ok() {
    local v
    v="$("$1" --version 2>/dev/null | sed -n 's/^cmake version \([0-9]*\)\.\([0-9]*\).*/\1 \2/p')" || return 1
    [ -n "$v" ] || return 1
    set -- $v
    [ "$1" -gt 3 ] || { [ "$1" -eq 3 ] && [ "$2" -ge 20 ]; }
}
CMAKE=cmake
if ! cmake_ok "$CMAKE"; then
    CMAKE="$VENV/bin/cmake"
    if ! cmake_ok "$CMAKE"; then
        say "installing cmake into .venv"
        "$VPY" -m pip install --quiet --disable-pip-version-check cmake
    fi
fi

mkdir -p build
LOG="$ROOT/build/build.log"
: >"$LOG"
run_logged() {
    "$@" >>"$LOG" 2>&1 || { cat "$LOG" >&2; die "failed: $*"; }
}

say "configuring (log: build/build.log)"
run_logged "$CMAKE" -S . -B build -DPython_EXECUTABLE="$VPY" -DCMAKE_BUILD_TYPE=Release
say "building"
run_logged "$CMAKE" --build build -j

say "laying out test host in build/host"
rm -rf build/host
cp -r standin build/host
run_logged "$CMAKE" --install build --prefix build/host

say "running tests"
set +e
"$VPY" -m pytest tests "$@"
rc=$?
set -e
if [ "$rc" -eq 5 ]; then
    die "pytest collected no tests"
fi
[ "$rc" -eq 0 ] || exit "$rc"

# The same suite again against the AddressSanitizer/UBSan build (build/asan).
say "running tests under the sanitizers"
PYTHON="$VPY" CMAKE="$CMAKE" bash scripts/sanitize.sh "$@"
