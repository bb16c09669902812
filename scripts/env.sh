# Shared set-up for the scripts that build the module: a venv with the pinned
# packages (.venv for Python 3.12, .venv-3.MINOR for the others), a usable cmake, and
# the build and host layout steps. Sourced, not run:
#   . scripts/env.sh; zorvan_env [MINOR]; zorvan_build DIR
# The caller has cd'ed to the repository root and set -euo pipefail.

ROOT="$(pwd)"
: "${ZORVAN_SAY:=env}"

say() { printf '[%s] %s\n' "$ZORVAN_SAY" "$*"; }
die() { printf '[%s] %s\n' "$ZORVAN_SAY" "$*" >&2; exit 1; }

# ticking WHAT CMD...: runs CMD, saying "still WHAT" every 15 s while it
# runs, so that a quiet step of a minute or more (pip installing the model
# stack) is not taken for a hung one; its status is CMD's. CMD runs in the
# foreground, so that Ctrl-C reaches it; the ticker stops with CMD, or once
# this script is gone. With TICKING_AFTER naming a file, the ticker says
# nothing until CMD has made that file, and counts from then: for a command
# whose own output covers all but its end.
ticking() {
    local what="$1" ticker rc=0 script=$$ after="${TICKING_AFTER:-}"
    shift
    (
        waited=0
        # (The sleep holds none of the output open once the ticker is gone.)
        while sleep 15 </dev/null >/dev/null 2>&1 && kill -0 "$script" 2>/dev/null; do
            [ -z "$after" ] || [ -e "$after" ] || continue
            waited=$((waited + 15))
            say "still $what (${waited} s)"
        done
    ) &
    ticker=$!
    "$@" || rc=$?
    kill "$ticker" 2>/dev/null || true
    wait "$ticker" 2>/dev/null || true
    return "$rc"
}

# apt_install PACKAGE...: Debian's packages with apt-get, as root, its lists
# updated first, saying every 15 s that it still runs (a minute or more for a
# browser or a compiler); another apt-get holding the lock is waited for.
apt_install() {
    ticking "updating apt's package lists" apt-get update -qq
    ticking "installing $*" apt_get_install "$@"
}
apt_get_install() {
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 "$@" >/dev/null
}

# The interpreters the module builds for: 3.12 (the default) to 3.15.
ZORVAN_MINORS="12 13 14 15"

# is_py MINOR CMD: true when CMD (a command name or a path) runs as Python 3.MINOR.
is_py() {
    command -v "$2" >/dev/null 2>&1 || return 1
    "$2" -c "import sys; sys.exit(0 if sys.version_info[:2] == (3, $1) else 1)" >/dev/null 2>&1
}
is_py312() { is_py 12 "$1"; }

# find_python MINOR: the path of a Python 3.MINOR, from PATH, else from pyenv.
find_python() {
    local minor="$1" cand proot
    if is_py "$minor" "python3.$minor"; then
        command -v "python3.$minor"
        return 0
    fi
    if command -v pyenv >/dev/null 2>&1; then
        proot="$(pyenv root 2>/dev/null || true)"
        if [ -n "$proot" ]; then
            for cand in "$proot"/versions/3."$minor".*/bin/python3."$minor"; do
                if is_py "$minor" "$cand"; then echo "$cand"; return 0; fi
            done
        fi
    fi
    for cand in /root/.pyenv/versions/3."$minor".*/bin/python3."$minor"; do
        if is_py "$minor" "$cand"; then echo "$cand"; return 0; fi
    done
    return 1
}
find_python312() { find_python 12; }

# venv_dir MINOR: .venv for 3.12, which every script uses by default, or the
# venv ZORVAN_VENV names (an absolute path), which is filled as .venv would
# be but never made afresh; .venv-3.MINOR for the others. A second checkout
# can so share the model stack's several GB with the first (the demo tests'
# fresh clone does).
venv_dir() {
    if [ "$1" != 12 ]; then
        echo "$ROOT/.venv-3.$1"
    elif [ -n "${ZORVAN_VENV:-}" ]; then
        case "$ZORVAN_VENV" in
            /*) echo "$ZORVAN_VENV" ;;
            *) die "ZORVAN_VENV must be an absolute path, not '$ZORVAN_VENV'" ;;
        esac
    else
        echo "$ROOT/.venv"
    fi
}

# Any cmake on PATH that runs and is new enough will do.
cmake_ok() {
    local v
    v="$("$1" --version 2>/dev/null | sed -n 's/^cmake version \([0-9]*\)\.\([0-9]*\).*/\1 \2/p')" || return 1
    [ -n "$v" ] || return 1
    set -- $v
    [ "$1" -gt 3 ] || { [ "$1" -eq 3 ] && [ "$2" -ge 20 ]; }
}

# zorvan_env [MINOR]: sets VPY (the venv's python, Python 3.MINOR, 3.12 by
# default) and CMAKE, creating and filling the venv as needed.
zorvan_env() {
    local minor="${1:-12}" base
    case " $ZORVAN_MINORS " in
        *" $minor "*) ;;
        *) die "the module builds for Python 3.12 to 3.15, not 3.$minor" ;;
    esac
    base="$(find_python "$minor")" || die "no Python 3.$minor interpreter found"
    say "python 3.$minor: $base"
    VENV="$(venv_dir "$minor")"
    VPY="$VENV/bin/python"
    if ! is_py "$minor" "$VPY"; then
        # A venv named from outside is someone else's to make.
        [ "$minor" != 12 ] || [ -z "${ZORVAN_VENV:-}" ] \
            || die "ZORVAN_VENV=$ZORVAN_VENV is not a Python 3.$minor venv"
        say "creating ${VENV#"$ROOT"/}"
        rm -rf "$VENV"
        "$base" -m venv "$VENV"
    fi
    say "installing requirements"
    "$VPY" -m pip install --quiet --disable-pip-version-check -r requirements-test.txt
    CMAKE=cmake
    if ! cmake_ok "$CMAKE"; then
        CMAKE="$VENV/bin/cmake"
        if ! cmake_ok "$CMAKE"; then
            say "installing cmake into ${VENV#"$ROOT"/}"
            "$VPY" -m pip install --quiet --disable-pip-version-check cmake
        fi
    fi
}

# zorvan_xdist_args: sets XDIST, the pytest arguments that run the suite in
# worker processes: ZORVAN_WORKERS of them (default: one per processor this
# process may run on), each group of tests marked xdist_group in one worker.
# ZORVAN_WORKERS=0 runs the suite in pytest's own process.
zorvan_xdist_args() {
    local n="${ZORVAN_WORKERS:-$(nproc)}"
    case "$n" in
        '' | *[!0-9]*) die "ZORVAN_WORKERS must be a number of workers, not '$n'" ;;
    esac
    XDIST=(-n "$n")
    [ "$n" -eq 0 ] || XDIST+=(--dist loadgroup)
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

# setup_lock: first-time set-up (the venv, its packages, the build) is done
# by one run of scripts/demo.sh or scripts/host.sh at a time: one started
# beside another waits here, saying so every 15 s, then finds it done. The
# lock is build/.setup.lock, held on descriptor 9 until setup_unlock.
setup_lock() {
    local waited=0
    mkdir -p build
    exec 9>build/.setup.lock
    if ! flock -n 9; then
        say "waiting for another run's set-up to finish (build/.setup.lock)"
        until flock -w 15 9; do
            waited=$((waited + 15))
            say "still waiting for another run's set-up to finish (${waited} s)"
        done
    fi
}
setup_unlock() {
    flock -u 9
    exec 9>&-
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

# zorvan_named_host BUILD_DIR PARENT [OVERRIDE_DIR [TOOLKIT_DIR]]: a host as
# zorvan_host lays it out, with the toolkit package TOOLKIT_DIR as its funasr
# when given, in PARENT/DIGEST, named by its contents: a run never changes a
# host another run is using, since a new one is laid out beside it, then
# renamed into place whole. Sets HOST. Hosts of earlier builds that no run
# has used for a day go.
zorvan_named_host() {
    local out="$1" parent="$2" overrides="${3:-}" toolkit="${4:-}" stage digest
    stage="$parent/.new-$$"
    rm -rf "$stage"
    mkdir -p "$parent"
    zorvan_host "$out" "$stage" "$overrides"
    if [ -n "$toolkit" ]; then
        rm -rf "$stage/funasr"
        cp -r "$toolkit" "$stage/funasr"
    fi
    find "$stage" -name __pycache__ -prune -exec rm -rf {} +
    digest="$(cd "$stage" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -c1-12)"
    HOST="$ROOT/$parent/$digest"
    if [ -d "$HOST" ]; then
        rm -rf "$stage"
    else
        mv "$stage" "$HOST"
        say "laid out a host in $parent/$digest"
    fi
    touch "$HOST"
    find "$parent" -mindepth 1 -maxdepth 1 -type d -name '[0-9a-f]*' \
        ! -path "$parent/$digest" -mtime +0 -exec rm -rf {} + 2>/dev/null || true
}
