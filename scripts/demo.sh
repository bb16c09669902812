#!/usr/bin/env bash
# Set up, build, lay out a demo host and run the demo.
# Arguments go to demo/run_demo.py (--help lists them): an optional recording
# (WAV, FLAC, Ogg, MP3 of any rate and channel count; the bundled sample by
# default), --model NAME_OR_FOLDER (a Whisper model on the Hugging Face hub,
# or a folder holding one; openai/whisper-base by default), --plot FILE
# (.png, .svg or .pdf) or --no-plot, --language, --realtime, --verbose.
# Paths are taken from the folder the script is called from.
# --serve, first, starts the live demo server instead (demo/live/server.py;
# --serve --help lists its options).
set -euo pipefail

CALLER="$(pwd)"
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ZORVAN_SAY=demo.sh
. scripts/env.sh
PROGRAM=demo/run_demo.py WHAT="the demo"
if [ "${1:-}" = "--serve" ]; then
    PROGRAM=demo/live/server.py WHAT="the live demo server"
    shift
fi

# The arguments are checked before any set-up: --help, a bad flag, a missing
# recording, a picture the demo cannot write, all answer at once. Any Python
# 3 will do for that; the demo's own imports come later.
precheck() {
    local py
    py="$(find_python 12 2>/dev/null || command -v python3 || true)"
    [ -n "$py" ] || return 0
    (cd "$CALLER" && "$py" "$ROOT/$PROGRAM" --check "$@")
}
for arg in "$@"; do
    case "$arg" in
        -h | --help) precheck --help; exit 0 ;;
    esac
done
precheck "$@" || exit $?

# First-time set-up (the venv, its packages, the build) is done by one demo
# at a time: a second one started beside it waits here, then finds it done.
mkdir -p build
exec 9>build/.demo-setup.lock
if ! flock -n 9; then
    say "waiting for another demo's set-up to finish"
    flock 9
fi
zorvan_env
say "installing demo requirements (the model stack: torch, transformers)"
ticking "installing the demo requirements" \
    "$VPY" -m pip install --quiet --disable-pip-version-check -r requirements-demo.txt
zorvan_build build

# The host's stand-in modules, with the demo's overrides (demo/host) and the
# demo's toolkit in place of the test toolkit: the module imports whichever
# funasr the host has. The host's folder is named by its contents, so a run
# never changes a host another run is using; a new one is laid out beside
# it, then renamed into place whole.
STAGE="build/demo-hosts/.new-$$"
rm -rf "$STAGE"
mkdir -p build/demo-hosts
zorvan_host build "$STAGE" demo/host
rm -rf "$STAGE/funasr"
cp -r demo/toolkit/funasr "$STAGE/funasr"
find "$STAGE" -name __pycache__ -prune -exec rm -rf {} +
DIGEST="$(cd "$STAGE" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -c1-12)"
HOST="$ROOT/build/demo-hosts/$DIGEST"
if [ -d "$HOST" ]; then
    rm -rf "$STAGE"
else
    mv "$STAGE" "$HOST"
    say "laid out demo host in build/demo-hosts/$DIGEST"
fi
touch "$HOST"
# Hosts of earlier builds that no run has used for a day go.
find build/demo-hosts -mindepth 1 -maxdepth 1 -type d -name '[0-9a-f]*' \
    ! -path "build/demo-hosts/$DIGEST" -mtime +0 -exec rm -rf {} + 2>/dev/null || true
flock -u 9
exec 9>&-

say "running $WHAT"
echo
cd "$CALLER"
# The host's modules are imported from the folder itself: no bytecode is
# written into it, which another run may be reading.
PYTHONDONTWRITEBYTECODE=1 exec "$VPY" "$ROOT/$PROGRAM" --host "$HOST" "$@"
