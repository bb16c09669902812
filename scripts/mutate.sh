#!/usr/bin/env bash
# Mutation check of a change: plants small faults in the C++ lines changed
# since BASE (default: the merge-base with main), builds each mutant in its
# own build folder and runs the suite against it (-x), then lists the
# mutants no test noticed. Options go to scripts/mutate.py (--help).
#   bash scripts/mutate.sh                       # the lines this branch changed
#   bash scripts/mutate.sh frame/calling_rules.cpp --base HEAD~3 -j 4
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ZORVAN_SAY=mutate.sh
. scripts/env.sh

zorvan_env
# The mutant generator lives in a venv of its own: its dependencies stay out
# of the one the tests run in.
MVENV="$ROOT/.venv-mutate"
if [ ! -x "$MVENV/bin/mutate" ]; then
    say "installing the mutant generator into .venv-mutate"
    "$VPY" -m venv "$MVENV"
    "$MVENV/bin/python" -m pip install --quiet --disable-pip-version-check -r requirements-mutate.txt \
        || say "mutant generator not installed; the built-in table of mutations is used"
fi
[ -x "$MVENV/bin/mutate" ] && PATH="$MVENV/bin:$PATH"
export VPY CMAKE PATH
exec "$VPY" scripts/mutate.py "$@"
