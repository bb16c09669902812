#!/usr/bin/env bash
# Run a Python program in a test host, as the README's host example runs:
#   bash scripts/host.sh PROGRAM.py [ARGS...]
# The host is the stand-ins of standin/ (whose toolkit answers "ok" to
# everything) with the module built and installed into its models/ folder.
# What it needs is set up as the test command sets it up (.venv with
# requirements-test.txt, the build in build/), by one run at a time (the
# lock of scripts/demo.sh); the host is build/hosts/DIGEST, named by its
# contents, which no other run changes. Paths are taken from the folder it
# is called from. The set-up's lines go to stderr: stdout is the program's.
set -euo pipefail

CALLER="$(pwd)"
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ZORVAN_SAY=host.sh
. scripts/env.sh

[ "$#" -ge 1 ] || die "usage: bash scripts/host.sh PROGRAM.py [ARGS...]"
case "$1" in
    /*) program="$1" ;;
    *) program="$CALLER/$1" ;;
esac
[ -f "$program" ] || die "no program at $1"

exec 3>&1 1>&2
setup_lock
zorvan_env
zorvan_build build
zorvan_named_host build build/hosts
setup_unlock
exec 1>&3 3>&-

cd "$CALLER"
PYTHONPATH="$HOST${PYTHONPATH:+:$PYTHONPATH}" PYTHONDONTWRITEBYTECODE=1 exec "$VPY" "$@"
