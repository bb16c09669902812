#!/usr/bin/env bash
# Coverage-guided fuzzing of the module's entry points (targets in fuzz/).
#
#   bash scripts/fuzz.sh [--seconds N] [--jobs J] [--ci] [target ...]
#   bash scripts/fuzz.sh --merge [target ...]
#
# Installs what it needs when missing (clang-16 and its runtimes from Debian
# with apt-get, which takes root; the fuzzing package pinned in
# requirements-fuzz.txt into .venv), builds the module with clang and
# libFuzzer coverage, ASan and UBSan into build/fuzz (CMake option
# ZORVAN_FUZZ), lays out its host in build/fuzz/host and runs each target
# (default: all of them, one per fuzz/fuzz_NAME.py) for N seconds (default
# 60), J at a time (default: all at once), with a line of progress every
# 15 s. New inputs go to build/fuzz/corpus/<target>, the
# kept seeds in fuzz/corpus/<target> are read as well; a crashing input is
# written to build/fuzz/artifacts/<target>/. --ci runs with a fixed seed and
# stops at the first failure; any crash, sanitizer report, oracle mismatch or
# leak fails the run (exit status 1). --merge runs nothing new: it folds the
# inputs found (build/fuzz/corpus/<target>) into the kept corpus, keeping
# only those that add coverage. ZORVAN_FUZZ_BUILD names another build
# folder than build/fuzz (a campaign beside the short run of the tests).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ZORVAN_SAY=fuzz.sh
. scripts/env.sh

SECONDS_EACH=60
JOBS=0
CI_MODE=0
MERGE=0
TARGETS=()
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) SECONDS_EACH="$2"; shift 2 ;;
        --jobs) JOBS="$2"; shift 2 ;;
        --ci) CI_MODE=1; shift ;;
        --merge) MERGE=1; shift ;;
        -h|--help) sed -n '2,21p' "$0"; exit 0 ;;
        -*) die "unknown option $1" ;;
        *) TARGETS+=("$1"); shift ;;
    esac
done
# The targets are the fuzz/fuzz_NAME.py scripts: a new one is run with the
# others without being named anywhere else.
ALL=()
for f in fuzz/fuzz_*.py; do
    f="${f#fuzz/fuzz_}"
    ALL+=("${f%.py}")
done
[ ${#ALL[@]} -gt 0 ] || die "no fuzz targets (fuzz/fuzz_*.py)"
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=("${ALL[@]}")
for t in "${TARGETS[@]}"; do
    [ -f "fuzz/fuzz_$t.py" ] || die "no target $t (have: ${ALL[*]})"
done
[ "$JOBS" -gt 0 ] || JOBS=${#TARGETS[@]}

# The instrumentation must match the runtime the fuzzing package ships:
# Debian's clang 16, whose runtime package carries the ignore list it needs.
CXX_FUZZ="${CXX_FUZZ:-clang++-16}"
if ! command -v "$CXX_FUZZ" >/dev/null 2>&1 || ! dpkg -s libclang-rt-16-dev >/dev/null 2>&1; then
    [ "$(id -u)" -eq 0 ] || die "clang-16 and libclang-rt-16-dev are missing, and installing them" \
        "takes root: apt-get install clang-16 libclang-rt-16-dev (or leave fuzzing out)"
    say "installing clang-16 and libclang-rt-16-dev from Debian (apt-get, as root)"
    apt_install clang-16 libclang-rt-16-dev
fi

zorvan_env
"$VPY" -m pip install --quiet --disable-pip-version-check -r requirements-fuzz.txt
FUZZ_RT="$("$VPY" -c 'import atheris, os; print(os.path.join(atheris.path(), "asan_with_fuzzer.so"))')"
[ -f "$FUZZ_RT" ] || die "no $FUZZ_RT"

OUT="${ZORVAN_FUZZ_BUILD:-$ROOT/build/fuzz}"
mkdir -p "$OUT"
LOG="$OUT/build.log"
: >"$LOG"
say "configuring and building in ${OUT#"$ROOT"/} (log: ${LOG#"$ROOT"/})"
"$CMAKE" -S . -B "$OUT" -DPython_EXECUTABLE="$VPY" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$CXX_FUZZ" -DZORVAN_FUZZ=ON -DZORVAN_BUILD_VERSION_PROBE=OFF >>"$LOG" 2>&1 \
    || { cat "$LOG" >&2; die "configure failed"; }
"$CMAKE" --build "$OUT" -j >>"$LOG" 2>&1 || { cat "$LOG" >&2; die "build failed"; }
zorvan_host "$OUT" "$OUT/host"

# The interpreter is not instrumented: ASan with libFuzzer in it is preloaded,
# first. The interpreter's own allocator would hide Python objects from ASan.
# The leak checks are the targets' own (LeakSanitizer cannot tell the
# interpreter's lifetime objects from leaks, and libFuzzer stops checking).
export LD_PRELOAD="$FUZZ_RT${LD_PRELOAD:+:$LD_PRELOAD}"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="detect_leaks=0:quarantine_size_mb=0:halt_on_error=1:abort_on_error=0:handle_abort=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export PYTHONDONTWRITEBYTECODE=1

LOGS="$OUT/logs"
mkdir -p "$LOGS"

# libFuzzer's merge runs the target again as a program (the scripts start
# with a shebang for it): the venv's interpreter comes first on PATH.
if [ "$MERGE" -eq 1 ]; then
    for t in "${TARGETS[@]}"; do
        merged="$OUT/merged/$t"
        rm -rf "$merged"
        mkdir -p "$merged" "$OUT/corpus/$t"
        PATH="$VENV/bin:$PATH" ZORVAN_FUZZ_HOST="$OUT/host" "$VPY" "fuzz/fuzz_$t.py" -merge=1 \
            -detect_leaks=0 -max_len=512 -timeout=30 "$merged" "fuzz/corpus/$t" "$OUT/corpus/$t" \
            >"$LOGS/merge-$t.log" 2>&1 || { tail -n 30 "$LOGS/merge-$t.log" >&2; die "merge of $t failed"; }
        rm -rf "fuzz/corpus/$t"
        mv "$merged" "fuzz/corpus/$t"
        say "$t: $(ls "fuzz/corpus/$t" | wc -l) inputs kept ($(tail -n 1 "$LOGS/merge-$t.log"))"
    done
    exit 0
fi
run_target() {
    local t="$1" corpus="$OUT/corpus/$1" art="$OUT/artifacts/$1/" seed=0 extra=()
    mkdir -p "$corpus" "$art" "fuzz/corpus/$t"
    if [ "$CI_MODE" -eq 1 ]; then seed=1; fi
    ZORVAN_FUZZ_HOST="$OUT/host" "$VPY" "fuzz/fuzz_$t.py" "$corpus" "fuzz/corpus/$t" \
        -seed="$seed" -max_total_time="$SECONDS_EACH" -timeout=30 -rss_limit_mb=3072 \
        -max_len=512 -detect_leaks=0 -print_final_stats=1 -artifact_prefix="$art" \
        >"$LOGS/$t.log" 2>&1
}

# A line every 15 s while the targets run: how far each has got (libFuzzer's
# last status line in its log), so that a long run is never silent.
# Its pause is killed with it, and holds no output open meanwhile.
progress() {
    local began=$SECONDS t status line nap=""
    trap '[ -z "$nap" ] || kill "$nap" 2>/dev/null; exit 0' TERM
    while :; do
        sleep 15 </dev/null >/dev/null 2>&1 &
        nap=$!
        wait "$nap"
        line=""
        for t in "${TARGETS[@]}"; do
            status="$(grep -a -E '^#[0-9]+' "$LOGS/$t.log" 2>/dev/null | tail -1 || true)"
            status="$(printf '%s' "$status" | sed -n 's/^\(#[0-9]*\).*cov: \([0-9]*\).*/\1 cov \2/p')"
            line+="${line:+, }$t ${status:-starting}"
        done
        say "$((SECONDS - began))s: $line"
    done
}

say "running ${TARGETS[*]} for ${SECONDS_EACH}s each, $JOBS at a time (logs: ${LOGS#"$ROOT"/}/)"
progress &
PROGRESS=$!
trap 'kill "$PROGRESS" 2>/dev/null || true' EXIT
declare -A PIDS=()
failed=()
wait_one() {
    local t
    wait -n || true
    for t in "${!PIDS[@]}"; do
        if ! kill -0 "${PIDS[$t]}" 2>/dev/null; then
            if ! wait "${PIDS[$t]}"; then failed+=("$t"); fi
            unset "PIDS[$t]"
        fi
    done
}
for t in "${TARGETS[@]}"; do
    while [ ${#PIDS[@]} -ge "$JOBS" ]; do wait_one; done
    run_target "$t" &
    PIDS[$t]=$!
done
while [ ${#PIDS[@]} -gt 0 ]; do wait_one; done
kill "$PROGRESS" 2>/dev/null || true
wait "$PROGRESS" 2>/dev/null || true

for t in "${TARGETS[@]}"; do
    f="$LOGS/$t.log"
    counters="$(sed -n 's/^INFO: Loaded 1 modules *(\([0-9]*\) inline 8-bit counters.*/\1/p' "$f" | head -1)"
    if [ -z "$counters" ] || [ "$counters" -eq 0 ]; then
        failed+=("$t(no native coverage)")
    fi
    last="$(grep -E '^#[0-9]+' "$f" | tail -1 || true)"
    execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$f" | tail -1)"
    rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$f" | tail -1)"
    say "$t: counters ${counters:-?}, executions ${execs:-?} (${rate:-?}/s); last: ${last:-none}"
done
if [ ${#failed[@]} -gt 0 ]; then
    for t in "${failed[@]}"; do
        name="${t%%(*}"
        printf -- '--- %s (%s/%s.log)\n' "$t" "${LOGS#"$ROOT"/}" "$name" >&2
        grep -n -E 'ERROR|SUMMARY|Error|Mismatch|LeakFound|Traceback|runtime error|artifact' \
            "$LOGS/$name.log" | head -40 >&2 || true
        tail -n 30 "$LOGS/$name.log" >&2
    done
    die "fuzzing failed: ${failed[*]}"
fi
say "no crash, report, mismatch or leak"
