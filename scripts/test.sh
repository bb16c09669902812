#!/usr/bin/env bash
# The test command: set up the venv, build the module, lay out a test host
# (standin/ plus the installed module) in build/host and run the suite
# there; then the same suite against the AddressSanitizer/UBSan build, then
# the fuzz targets briefly (scripts/fuzz.sh --ci).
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

# Every fuzz target for a short bounded time on the kept corpus (fixed seed,
# the three at once): any crash, sanitizer report, oracle mismatch or leak
# fails the run. ZORVAN_FUZZ_SECONDS=0 leaves it out (a local quick run).
if [ "${ZORVAN_FUZZ_SECONDS:-40}" != 0 ]; then
    say "fuzzing each target for ${ZORVAN_FUZZ_SECONDS:-40}s on the kept corpus"
    bash scripts/fuzz.sh --ci --seconds "${ZORVAN_FUZZ_SECONDS:-40}"
fi
