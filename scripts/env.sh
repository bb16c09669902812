# Shared set-up for the scripts that build the module: a Python 3.12 venv in
# .venv with the pinned packages, a usable cmake, and the build and host
# layout steps. Sourced, not run:  . scripts/env.sh; zorvan_env; zorvan_build DIR
# The caller has cd'ed to the repository root and set -euo pipefail.

ROOT="$(pwd)"
: "${ZORVAN_SAY:=env}"

say() { printf '[%s] %s\n' "$ZORVAN_SAY" "$*"; }
die() { printf '[%s] %s\n' "$ZORVAN_SAY" "$*" >&2; exit 1; }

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

# Any cmake on PATH that runs and is new enough will do.
cmake_ok() {
    local v
    v="$("$1" --version 2>/dev/null | sed -n 's/^cmake version \([0-9]*\)\.\([0-9]*\).*/\1 \2/p')" || return 1
    [ -n "$v" ] || return 1
    set -- $v
    [ "$1" -gt 3 ] || { [ "$1" -eq 3 ] && [ "$2" -ge 20 ]; }
}

# Sets VPY (the venv's python) and CMAKE, creating and filling .venv as needed.
zorvan_env() {
    local py312
    py312="$(find_python312)" || die "no Python 3.12 interpreter found"
    say "python 3.12: $py312"
    VENV="$ROOT/.venv"
    VPY="$VENV/bin/python"
    if ! is_py312 "$VPY"; then
        say "creating .venv"
        rm -rf "$VENV"
        "$py312" -m venv "$VENV"
    fi
    say "installing requirements"
    "$VPY" -m pip install --quiet --disable-pip-version-check -r requirements-test.txt
    CMAKE=cmake
    if ! cmake_ok "$CMAKE"; then
        CMAKE="$VENV/bin/cmake"
        if ! cmake_ok "$CMAKE"; then
            say "installing cmake into .venv"
            "$VPY" -m pip install --quiet --disable-pip-version-check cmake
        fi
    fi
}

# zorvan_build DIR: configure and build a Release build in DIR (log: DIR/build.log).
zorvan_build() {
    local out="$1" log
    mkdir -p "$out"
    log="$out/build.log"
    : >"$log"
    say "configuring and building in $out (log: $log)"
    "$CMAKE" -S . -B "$out" -DPython_EXECUTABLE="$VPY" -DCMAKE_BUILD_TYPE=Release >>"$log" 2>&1 \
        || { cat "$log" >&2; die "configure failed"; }
    "$CMAKE" --build "$out" -j >>"$log" 2>&1 || { cat "$log" >&2; die "build failed"; }
}

# zorvan_host BUILD_DIR HOST_DIR [OVERRIDE_DIR]: standin/ (with OVERRIDE_DIR
# copied over it) plus the module installed from BUILD_DIR into HOST_DIR/models.
zorvan_host() {
    local out="$1" host="$2" overrides="${3:-}"
    rm -rf "$host"
    cp -r standin "$host"
    if [ -n "$overrides" ]; then
        cp -r "$overrides"/. "$host"/
    fi
    "$CMAKE" --install "$out" --prefix "$host" >>"$out/build.log" 2>&1 \
        || { cat "$out/build.log" >&2; die "install failed"; }
}
