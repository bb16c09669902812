#!/usr/bin/env bash
# Set up, build, lay out a demo host and run the demo.
# Arguments go to demo/run_demo.py (--help lists them): an optional recording
# (WAV, FLAC, Ogg, MP3 of any rate and channel count; the bundled sample by
# default), --model NAME_OR_FOLDER (a Whisper model on the Hugging Face hub,
# or a folder holding one; openai/whisper-base by default), --plot FILE
# (.png, .svg or .pdf) or --no-plot, --language, --realtime, --verbose.
# Paths are taken from the folder the script is called from. stdout is the
# transcript alone; the set-up's lines and the demo's notes go to stderr.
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

# What the set-up says goes to stderr, with the demo's notes: stdout is the
# transcript alone.
exec 3>&1 1>&2
setup_lock
zorvan_env
say "installing demo requirements (the model stack: torch, transformers)"
ticking "installing the demo requirements" \
    "$VPY" -m pip install --quiet --disable-pip-version-check -r requirements-demo.txt
zorvan_build build

# The host's stand-in modules, with the demo's overrides (demo/host) and the
# demo's toolkit in place of the test toolkit: the module imports whichever
# funasr the host has.
zorvan_named_host build build/demo-hosts demo/host demo/toolkit/funasr
setup_unlock

say "running $WHAT"
echo
exec 1>&3 3>&-
cd "$CALLER"
# The host's modules are imported from the folder itself: no bytecode is
# written into it, which another run may be reading.
PYTHONDONTWRITEBYTECODE=1 exec "$VPY" "$ROOT/$PROGRAM" --host "$HOST" "$@"
