#!/usr/bin/env bash
# Build the module with AddressSanitizer and UndefinedBehaviorSanitizer into
# build/asan, lay out its test host in build/asan/host and run the whole test
# suite against it, in worker processes (ZORVAN_WORKERS, as scripts/test.sh
# says). Any sanitizer report, in pytest's own processes or in a child they
# start, fails the run; a run whose only reports are the leak checker's own
# crash at exit (below) is made once more. Extra arguments go to pytest.
#
# Uses PYTHON (default .venv/bin/python, a Python 3.12 with the test
# requirements; scripts/test.sh sets it up), CMAKE (default: cmake, else the
# venv's cmake) and ZORVAN_ASAN_BUILD (another folder than build/asan).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ZORVAN_SAY=sanitize.sh
. scripts/env.sh

PY="${PYTHON:-$ROOT/.venv/bin/python}"
[ -x "$PY" ] || die "no Python at $PY: run scripts/test.sh first, or set PYTHON"
if [ -z "${CMAKE:-}" ]; then
    if command -v cmake >/dev/null 2>&1; then CMAKE=cmake; else CMAKE="$ROOT/.venv/bin/cmake"; fi
fi
CXX_DRIVER="${CXX:-g++}"

OUT="${ZORVAN_ASAN_BUILD:-$ROOT/build/asan}"
LOGS="$OUT/reports"
mkdir -p "$OUT"
LOG="$OUT/build.log"
: >"$LOG"
run_logged() {
    "$@" >>"$LOG" 2>&1 || { cat "$LOG" >&2; die "failed: $*"; }
}

say "configuring and building in ${OUT#"$ROOT"/} (log: ${LOG#"$ROOT"/})"
run_logged "$CMAKE" -S . -B "$OUT" -DPython_EXECUTABLE="$PY" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVAN_SANITIZE=ON
run_logged "$CMAKE" --build "$OUT" -j
rm -rf "$OUT/host"
cp -r standin "$OUT/host"
run_logged "$CMAKE" --install "$OUT" --prefix "$OUT/host"

# The interpreter itself is not instrumented, so the ASan runtime is
# preloaded, first as it requires; the module links the UBSan runtime, whose
# reports tests/sanitizers/report_path.c sends to a file as well.
ASAN_RT="$("$CXX_DRIVER" -print-file-name=libasan.so)"
[ -f "$ASAN_RT" ] || die "no ASan runtime found ($ASAN_RT)"
CC_DRIVER="${CC:-gcc}"
ROUTE="$OUT/report_path.so"
run_logged "$CC_DRIVER" -shared -fPIC -O1 -o "$ROUTE" tests/sanitizers/report_path.c -ldl

rm -rf "$LOGS"
mkdir -p "$LOGS"
SUPP="$ROOT/tests/sanitizers/lsan.supp"

# Every report goes to a file of its own (one per process, named by pid), so
# children started by the tests report as well and their output on stderr,
# which some tests read, stays untouched. The unwinder must walk frames of an
# interpreter built without frame pointers, hence the slow unwinder: the
# suppressions match on interpreter frames that the fast one never reaches.
# The runtimes are preloaded into the interpreter's processes alone (through
# env), not into this script's own helpers such as sleep.
export PYTHONMALLOC=malloc
PRELOAD="$ASAN_RT:$ROUTE${LD_PRELOAD:+:$LD_PRELOAD}"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:exitcode=86:log_path=$LOGS/asan:fast_unwind_on_malloc=0:malloc_context_size=16"
export LSAN_OPTIONS="suppressions=$SUPP:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=87"
export ZORVAN_UBSAN_LOG="$LOGS/ubsan"
export ZORVAN_BUILD="$OUT"
# Each allocation costs a stack walk here: the leak tests count over fewer
# calls (their figures come from the ordinary run).
export ZORVAN_REFLEAK_CALLS="${ZORVAN_REFLEAK_CALLS:-1000}"
# Under these runtimes tracemalloc now and then reports 16 to 37 KiB more
# after the 1,000 calls of a transcribing case: some 49-byte blocks on
# average, made during the calls and freed some time later (the blocks made
# during the warm-up are seen going), in full runs only, in about half of
# them. The ordinary run has shown none of it, even with no allowance at
# all, in five full runs. The allowance here is 64 bytes a call; the
# ordinary run's, 4 bytes a call over 10,000 calls, remains the bar for
# leaks.
export ZORVAN_REFLEAK_NOISE="${ZORVAN_REFLEAK_NOISE:-65536}"

# A run that silently tested an uninstrumented module would prove nothing.
env LD_PRELOAD="$PRELOAD" "$PY" - "$OUT/host/models" <<'PY' || die "the sanitized build or its runtimes are not in place"
import ctypes, glob, sys
so = glob.glob(sys.argv[1] + "/zorvan3_asr_17b*.so")[0]
data = open(so, "rb").read()
assert b"__asan_report_load" in data and b"__ubsan_handle_" in data, so
ctypes.CDLL(None)["__asan_init"]
ctypes.CDLL(None)["__ubsan_handle_add_overflow_abort"]
PY

# The leak checker of this compiler's runtime now and then crashes in its
# own scan at exit ("Tracer caught signal 11"), in every worker process of a
# run at once, mostly in a clone's first run: it then reports nothing, and
# has checked nothing either. True when every report file says only that.
checker_crashed_only() {
    local f
    for f in "$@"; do
        grep -q 'LeakSanitizer has encountered a fatal error' "$f" || return 1
        if grep -v -E '^(Tracer caught signal [0-9]+:|==[0-9]+==(LeakSanitizer has encountered a fatal error|HINT:)|$)' "$f" \
            | grep -q .; then
            return 1
        fi
    done
}

# Once the session has ended (the test host's conftest makes the file
# ZORVAN_SESSION_ENDED names), the processes still exit under the leak
# checker, which scans each of them: a line every 15 s says so while they do.
run_suite() {
    local ended="$OUT/session-ended"
    rm -f "$ended"
    set +e
    ZORVAN_SESSION_ENDED="$ended" TICKING_AFTER="$ended" \
        ticking "waiting for the test processes to exit (the leak checker scans each)" \
        env LD_PRELOAD="$PRELOAD" "$PY" -m pytest tests -p no:cacheprovider "${XDIST[@]}" "$@"
    rc=$?
    set -e
    reports=("$LOGS"/*)
}

zorvan_xdist_args
say "running tests against the sanitized build (${XDIST[*]})"
run_suite "$@"
# Such a run, whose tests all passed, is made once more; its files are kept.
if [ "$rc" -eq 0 ] && [ -e "${reports[0]}" ] && checker_crashed_only "${reports[@]}"; then
    rm -rf "$OUT/reports-checker-crash"
    mv "$LOGS" "$OUT/reports-checker-crash"
    mkdir -p "$LOGS"
    say "the leak checker crashed in its own scan at exit in ${#reports[@]} process(es), reporting" \
        "nothing (${OUT#"$ROOT"/}/reports-checker-crash); running the tests once more"
    run_suite "$@"
fi

if [ -e "${reports[0]}" ]; then
    say "sanitizer reports (${#reports[@]} file(s) in ${LOGS#"$ROOT"/}):"
    for f in "${reports[@]}"; do
        printf -- '--- %s\n' "${f#"$ROOT"/}" >&2
        head -n 80 "$f" >&2
    done
    die "sanitizer run failed: ${#reports[@]} report file(s)"
fi
if [ "$rc" -eq 5 ]; then
    die "pytest collected no tests"
fi
[ "$rc" -eq 0 ] || die "pytest failed under the sanitizers (exit status $rc)"
say "no sanitizer reports"
