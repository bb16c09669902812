#!/usr/bin/env bash
# Instruction counts of one bench case under callgrind (steady where wall
# time is not), and where they go.
#   bash bench/profile.sh HOST CASE [N] [VARIANTS]
# HOST is a bench host (scripts/bench.sh lays out build/bench-host). Only the
# N timed operations are counted (the child runs them under
# sys.call_tracing, which nothing else calls), not the set-up. Prints
# instructions per operation for each variant (default: module baseline
# floor), then the module's hot spots, self cost and inclusive.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
usage="usage: bench/profile.sh HOST CASE [N] [VARIANTS]"
host="${1:?$usage}"
case_="${2:?$usage}"
n="${3:-200}"
variants="${4:-module baseline floor}"
py="${PYTHON:-.venv/bin/python}"
keep="${PROFILE_KEEP:-}"
out="$(mktemp -d)"
[ -n "$keep" ] || trap 'rm -rf "$out"' EXIT
export PYTHONHASHSEED=0

for variant in $variants; do
    file="$out/$variant.out"
    valgrind --tool=callgrind --callgrind-out-file="$file" --toggle-collect=sys_call_tracing \
        "$py" bench/run.py --host "$host" --child "$case_" "$variant" "$n" \
        >/dev/null 2>"$file.log" || { cat "$file.log" >&2; exit 1; }
    ir="$(sed -n 's/^summary: *//p' "$file" | awk '{print $1}')"
    printf '%-9s %12d instructions per operation\n' "$variant" "$((ir / n))"
done

if [ -f "$out/module.out" ] && [ "${PROFILE_ANNOTATE:-1}" != 0 ]; then
    for inclusive in no yes; do
        echo
        echo "module, inclusive=$inclusive (Ir over $n operations):"
        callgrind_annotate --inclusive=$inclusive "$out/module.out" 2>/dev/null \
            | awk 'f && NF {print} /^Ir +file:function/ {f=1}' | sed 's|/tmp/python-build[^ ]*/Python-3[^/]*/||; s| \[[^]]*\]$||' | head -45 || true
    done
fi
[ -z "$keep" ] || echo "callgrind files kept in $out"
