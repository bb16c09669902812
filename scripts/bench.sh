#!/usr/bin/env bash
# Build the module, lay out a bench host (standin/ with bench/host_overrides/
# copied over it, plus the installed module) and run the benchmark.
#   bash scripts/bench.sh                 # full run, prints the table
#   bash scripts/bench.sh --cases a,b     # further arguments go to bench/run.py
# ZORVAN_BUILD names another build folder than build/; ZORVAN_MINOR another
# interpreter than 3.12 (e.g. 14, with ZORVAN_BUILD=build/py314, run in the
# chroot of scripts/chroot.sh).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ZORVAN_SAY=bench.sh
. scripts/env.sh

OUT="${ZORVAN_BUILD:-$ROOT/build}"
zorvan_env "${ZORVAN_MINOR:-12}"
zorvan_build "$OUT"
say "laying out bench host in $OUT/bench-host"
zorvan_host "$OUT" "$OUT/bench-host" bench/host_overrides

# The floor of cases b and f: a small extension of its own, in the bench host.
say "building the floor extension into $OUT/bench-host"
"$VPY" - "$OUT/bench-host" <<'PY' || die "building bench/floor/zorvan_floor.c failed"
import os, subprocess, sys, sysconfig
out = os.path.join(sys.argv[1], "zorvan_floor" + sysconfig.get_config_var("EXT_SUFFIX"))
subprocess.run([os.environ.get("CC", "cc"), "-O3", "-shared", "-fPIC", "-Wall",
                "-I", sysconfig.get_paths()["include"], "bench/floor/zorvan_floor.c", "-o", out],
               check=True)
PY

say "running bench/run.py"
exec "$VPY" bench/run.py --host "$OUT/bench-host" "$@"
