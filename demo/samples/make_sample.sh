#!/usr/bin/env bash
# Makes speech.wav from speech.txt. Run once by hand; the result is kept in
# the repository so the demo itself never needs a speech synthesiser.
# Needs: apt-get install -y festival festvox-us-slt-hts sox
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
text2wave -eval '(voice_cmu_us_slt_arctic_hts)' speech.txt -o "$tmp/raw.wav"
# The recogniser wants 16 kHz mono 16-bit; trim the synthesiser's silent
# edges but keep a short pause at each end, as a real recording would have.
sox "$tmp/raw.wav" -r 16000 -c 1 -b 16 -e signed-integer speech.wav \
    silence 1 0.05 0.1% reverse silence 1 0.05 0.1% reverse pad 0.3 0.5
soxi speech.wav
