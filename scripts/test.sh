#!/usr/bin/env bash
# The test command: set up the venv, build the module, lay out a test host
# (standin/ plus the installed module) in build/host and run the suite
# there; then the same suite against the AddressSanitizer/UBSan build.
# Extra arguments go to pytest.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ZORVAN_SAY=test.sh
. scripts/env.sh

zorvan_env
zorvan_build build
say "laying out test host in build/host"
zorvan_host build build/host

say "running tests"
set +e
"$VPY" -m pytest tests "$@"
rc=$?
set -e
if [ "$rc" -eq 5 ]; then
    die "pytest collected no tests"
fi
[ "$rc" -eq 0 ] || exit "$rc"

say "running tests under the sanitizers"
PYTHON="$VPY" CMAKE="$CMAKE" bash scripts/sanitize.sh "$@"
