#!/usr/bin/env bash
# The test command: for each interpreter the module builds for, set up its
# venv, build the module, lay out a test host (standin/ plus the installed
# module) and run the suite there: Python 3.12 in build/ (venv .venv), 3.13
# in build/py313 (venv .venv-3.13), 3.14 and 3.15 in build/py314 and
# build/py315 (from Debian testing in a chroot, scripts/chroot.sh, unless the
# machine has them itself); then the same suite against the
# AddressSanitizer/UBSan build on 3.12; then the fuzz targets briefly on the
# kept corpus (scripts/fuzz.sh --ci). Every stage runs even when one before
# it failed, and the command fails if any did. Extra arguments go to pytest.
#
# Each stage's end is said with its time (the demo tests' too), so that a run
# read later shows where the time went.
#
# ZORVAN_STAGES picks the stages, in order (default "3.12 3.13 3.14 3.15
# sanitize fuzz");
# ZORVAN_FUZZ_SECONDS (default 40) is how long the fuzz stage runs the
# targets, 0 leaves it out. Each pytest stage runs the suite in worker
# processes, ZORVAN_WORKERS of them (default: one per processor; 0 runs it
# in pytest's own process).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ZORVAN_SAY=test.sh
. scripts/env.sh

STAGES="${ZORVAN_STAGES:-3.12 3.13 3.14 3.15 sanitize fuzz}"
FUZZ_SECONDS="${ZORVAN_FUZZ_SECONDS:-40}"
# The demo tests' files: run on their own in the 3.12 stage, left out of
# every other pytest run.
DEMO_TEST_FILES="tests/test_demo.py tests/test_live.py"

# took SECONDS: "42 s", "3 min 5 s".
took() {
    if [ "$1" -lt 60 ]; then echo "$1 s"; else echo "$(($1 / 60)) min $(($1 % 60)) s"; fi
}

# suite MINOR BUILD_DIR ARGS...: the ordinary run on Python 3.MINOR.
suite() {
    local minor="$1" out="$2" rc demo_tests=0
    shift 2
    zorvan_env "$minor"
    if [ "$minor" = 12 ]; then
        # The demo tests run in this stage alone: only its venv gets the
        # demo's model stack (torch, transformers; several GB).
        say "installing the demo's model stack and test packages (requirements-demo-test.txt)"
        ticking "installing the model stack" \
            "$VPY" -m pip install --quiet --disable-pip-version-check -r requirements-demo-test.txt
        demo_browser
        demo_tests=1
    fi
    zorvan_build "$out"
    say "laying out test host in $out/host"
    zorvan_host "$out" "$out/host"
    zorvan_xdist_args
    local ignore=()
    if [ "$demo_tests" = 1 ]; then
        # The demo's tests load one model and run the demo in children, one
        # after another, for minutes, and check that both engines keep up
        # with a live source: with processors to spare they run in a process
        # of their own beside this stage and those after it; on a smaller
        # machine after the other stages, where they have the processors to
        # themselves (see demo_tests).
        local f
        for f in $DEMO_TEST_FILES; do ignore+=("--ignore=$f"); done
        rm -f "$DEMO_RC" "$DEMO_TIME" "$DEMO_AFTER"
        if [ "$(nproc)" -ge "$DEMO_BESIDE_FROM" ]; then
            # In a process group of its own (job control on for the moment
            # it starts), so that stopping it reaches every process it made.
            set -m
            (
                set +e
                began=$SECONDS
                demo_tests "$out" "$@" >"$DEMO_LOG" 2>&1
                rc=$?
                echo "$((SECONDS - began))" >"$DEMO_TIME"
                echo "$rc" >"$DEMO_RC"
            ) &
            echo "$!" >"$DEMO_PID"
            set +m
            say "demo tests started in a process of their own beside the other stages (log: ${DEMO_LOG#"$ROOT"/})"
        else
            echo "$out" >"$DEMO_AFTER"
            say "demo tests left for after the other stages ($(nproc) processors; beside them from $DEMO_BESIDE_FROM)"
        fi
    fi
    say "running tests on Python 3.$minor (${XDIST[*]})"
    set +e
    ZORVAN_DEMO_TESTS=0 ZORVAN_BUILD="$ROOT/$out" "$VPY" -m pytest tests -rfEs "${XDIST[@]}" \
        "${ignore[@]}" "$@"
    rc=$?
    set -e
    [ "$rc" -ne 5 ] || die "pytest collected no tests"
    return "$rc"
}

# demo_tests BUILD_DIR ARGS...: the demo's tests on Python 3.12 against the
# module built in BUILD_DIR, in one worker process (one model load): pytest's
# own process then runs no test, so its lines about long-running tests are
# not captured with a test's output. One line per test (-v), which the
# waiting line counts.
demo_tests() {
    local out="$1"
    shift
    # shellcheck disable=SC2086 # a list of paths without spaces
    ZORVAN_DEMO_TESTS=1 ZORVAN_BUILD="$ROOT/$out" "$VPY" -m pytest $DEMO_TEST_FILES -v -rfEs -n 1 \
        "$@"
}

# demo_progress: how far the demo tests running beside are, from their log:
# "12 of 57 done" with any failed so far, or "collecting".
demo_progress() {
    local total done failed
    total="$(sed -n 's/^[0-9]* workers\{0,1\} \[\([0-9]*\) items\{0,1\}\].*/\1/p' "$DEMO_LOG" 2>/dev/null | head -n 1)"
    if [ -z "$total" ]; then
        echo "collecting"
        return
    fi
    done="$(grep -cE '^\[gw[0-9]+\] \[ *[0-9]+%\] [A-Z]+ ' "$DEMO_LOG" || true)"
    failed="$(grep -cE '^\[gw[0-9]+\] \[ *[0-9]+%\] (FAILED|ERROR) ' "$DEMO_LOG" || true)"
    if [ "$failed" -eq 0 ]; then
        echo "$done of $total done"
    else
        echo "$done of $total done, $failed failed"
    fi
}

# demo_browser: Debian's chromium and chromium-driver for the live demo's
# page tests, installed when missing as root (as in CI), with apt-get; anyone
# else installs them first, or those tests skip saying so.
demo_browser() {
    if command -v chromium >/dev/null 2>&1 && command -v chromedriver >/dev/null 2>&1; then
        return 0
    fi
    if [ "$(id -u)" -ne 0 ]; then
        say "chromium and chromium-driver are missing and installing them takes root:" \
            "the live demo's page tests skip (apt-get install chromium chromium-driver)"
        return 0
    fi
    say "installing chromium and chromium-driver from Debian (apt-get, as root)"
    apt_install chromium chromium-driver
}

# chrooted MINOR ARGS...: the suite on Python 3.MINOR, a version newer than
# the machine's own: from the machine if it has one after all, else in the
# chroot of Debian testing (scripts/chroot.sh makes it the first time), where
# this script runs again for that suite alone (ZORVAN_CHROOT_SUITE), without
# the stages' bookkeeping of the run outside.
chrooted() {
    local minor="$1"
    shift
    if [ -n "${ZORVAN_CHROOT_SUITE:-}" ] || find_python "$minor" >/dev/null; then
        suite "$minor" "build/py3$minor" "$@"
    else
        bash scripts/chroot.sh stage "$minor" "$@"
    fi
}
if [ -n "${ZORVAN_CHROOT_SUITE:-}" ]; then
    chrooted "$ZORVAN_CHROOT_SUITE" "$@"
    exit
fi

# The demo tests the 3.12 stage started beside the others are waited for once
# the other stages are done, with a line now and then while they still run,
# and their summary is printed; those it left for later (fewer than
# DEMO_BESIDE_FROM processors) run now. Their status counts as the stage
# "demo".
DEMO_BESIDE_FROM=8
DEMO_LOG="$ROOT/build/demo-tests.log"
DEMO_RC="$ROOT/build/demo-tests.rc"
DEMO_TIME="$ROOT/build/demo-tests.time"
DEMO_PID="$ROOT/build/demo-tests.pid"
DEMO_AFTER="$ROOT/build/demo-tests.after"
rm -f "$DEMO_PID" "$DEMO_AFTER" "$DEMO_TIME"
stop_demo_tests() {
    if [ -f "$DEMO_PID" ] && [ ! -f "$DEMO_RC" ]; then
        kill -- -"$(cat "$DEMO_PID")" 2>/dev/null || true
    fi
}
trap stop_demo_tests EXIT
finish_demo_tests() {
    local waited=0 rc
    if [ -f "$DEMO_AFTER" ]; then
        say "running the demo tests (Python 3.12, in one process)"
        set +e
        (
            set -e
            zorvan_env 12
            demo_tests "$(cat "$DEMO_AFTER")" "$@"
        )
        rc=$?
        set -e
        [ "$rc" -eq 0 ] || [ "$rc" -eq 5 ]
        return
    fi
    [ -f "$DEMO_PID" ] || return 0
    while [ ! -f "$DEMO_RC" ]; do
        if ! kill -0 "$(cat "$DEMO_PID")" 2>/dev/null && [ ! -f "$DEMO_RC" ]; then
            say "the demo tests ended without a status (killed?); their log: ${DEMO_LOG#"$ROOT"/}"
            tail -n 20 "$DEMO_LOG"
            return 1
        fi
        if [ $((waited % 20)) -eq 0 ]; then
            say "waiting for the demo tests: $(demo_progress)"
        fi
        sleep 1
        waited=$((waited + 1))
    done
    rc="$(cat "$DEMO_RC")"
    say "demo tests (Python 3.12, in one process; log: ${DEMO_LOG#"$ROOT"/}):"
    # The summary names every test that failed or was skipped, with why.
    if grep -q "short test summary" "$DEMO_LOG"; then
        # Failures come first in it; a long list of skips is cut short.
        sed -n '/short test summary/,$p' "$DEMO_LOG" | head -n 40
        if [ "$(sed -n '/short test summary/,$p' "$DEMO_LOG" | wc -l)" -gt 41 ]; then
            echo "..."
            tail -n 1 "$DEMO_LOG"
        fi
    else
        tail -n 1 "$DEMO_LOG"
    fi
    [ "$rc" -eq 0 ] || [ "$rc" -eq 5 ]
}

# Every fuzz target for a short bounded time on the kept corpus (fixed seed,
# the three at once): any crash, sanitizer report, oracle mismatch or leak
# fails the run.
fuzzed() {
    if [ "$FUZZ_SECONDS" = 0 ]; then
        say "fuzzing left out (ZORVAN_FUZZ_SECONDS=0)"
        return 0
    fi
    say "fuzzing each target for ${FUZZ_SECONDS}s on the kept corpus"
    bash scripts/fuzz.sh --ci --seconds "$FUZZ_SECONDS"
}

sanitized() {
    zorvan_env 12
    say "running tests under the sanitizers on Python 3.12"
    PYTHON="$VPY" CMAKE="$CMAKE" bash scripts/sanitize.sh "$@"
}

# Each stage runs in a subshell of its own, so that one that dies leaves the
# others to run; not as part of an || list, which would switch off -e in it.
for stage in $STAGES; do
    case "$stage" in
        3.12 | 3.13 | 3.14 | 3.15 | sanitize | fuzz) ;;
        *) die "unknown stage '$stage' in ZORVAN_STAGES (3.12, 3.13, 3.14, 3.15, sanitize, fuzz)" ;;
    esac
done

failed=()
for stage in $STAGES; do
    began=$SECONDS
    set +e
    (
        set -e
        case "$stage" in
            # The demo's tests run in this stage alone (suite sets
            # ZORVAN_DEMO_TESTS for it): they check the demo program, which is
            # the same whichever interpreter or build the other stages test.
            3.12) suite 12 build "$@" ;;
            3.13) suite 13 build/py313 "$@" ;;
            3.14) chrooted 14 "$@" ;;
            3.15) chrooted 15 "$@" ;;
            sanitize) sanitized "$@" ;;
            fuzz) fuzzed ;;
        esac
    )
    rc=$?
    set -e
    if [ "$rc" -eq 0 ]; then
        say "stage $stage passed in $(took $((SECONDS - began)))"
    else
        say "stage $stage FAILED in $(took $((SECONDS - began)))"
        failed+=("$stage")
    fi
done
began=$SECONDS
if finish_demo_tests "$@"; then rc=0; else rc=1; fi
if [ -f "$DEMO_TIME" ]; then
    spent="$(took "$(cat "$DEMO_TIME")") (beside the other stages)"
else
    spent="$(took $((SECONDS - began)))"
fi
if [ -f "$DEMO_PID" ] || [ -f "$DEMO_AFTER" ]; then
    if [ "$rc" -eq 0 ]; then say "stage demo passed in $spent"; else say "stage demo FAILED in $spent"; fi
fi
[ "$rc" -eq 0 ] || failed+=("demo")
if [ "${#failed[@]}" -ne 0 ]; then
    die "failed: ${failed[*]}"
fi
say "all passed: $STAGES"
