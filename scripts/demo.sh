#!/usr/bin/env bash
# Set up, build, lay out the demo host in build/demo-host and run the demo.
# Arguments go to demo/run_demo.py: an optional recording (WAV, FLAC, Ogg,
# MP3 of any rate and channel count; the bundled sample by default),
# --plot FILE.png or --no-plot (the picture goes to build/demo-NAME.png by
# default), --realtime, --verbose.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ZORVAN_SAY=demo.sh
. scripts/env.sh

zorvan_env
say "installing demo requirements"
"$VPY" -m pip install --quiet --disable-pip-version-check -r requirements-demo.txt
zorvan_build build

# The host's stand-in modules, but the demo's recogniser-backed toolkit in
# place of the test toolkit: the module imports whichever funasr the host has.
say "laying out demo host in build/demo-host"
zorvan_host build build/demo-host
rm -rf build/demo-host/funasr
cp -r demo/toolkit/funasr build/demo-host/funasr

say "running the demo"
echo
exec "$VPY" demo/run_demo.py --host build/demo-host "$@"
