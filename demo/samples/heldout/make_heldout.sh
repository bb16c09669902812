#!/usr/bin/env bash
# Makes the held-out recordings from their texts: speech the demo was never
# tuned on, in four voices, each at 22.05 kHz, so that reading one resamples
# it. Run once by hand; the results are kept in the repository.
# Needs: apt-get install -y espeak-ng sox, and piper (pip install
# piper-tts==1.8.0) with the voices en_US-john-medium, en_GB-cori-high and
# en_US-ljspeech-medium from the rhasspy/piper-voices repository on the
# Hugging Face hub in VOICES (default ./voices, laid out as on the hub).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
VOICES="${VOICES:-voices}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
piper -m "$VOICES/en/en_US/john/medium/en_US-john-medium.onnx" -f "$tmp/garden.wav" <garden.txt
piper -m "$VOICES/en/en_GB/cori/high/en_GB-cori-high.onnx" -f "$tmp/station.wav" <station.txt
piper -m "$VOICES/en/en_US/ljspeech/medium/en_US-ljspeech-medium.onnx" -f "$tmp/museum.wav" <museum.txt
espeak-ng -v en-us -s 155 -w "$tmp/meeting.wav" -f meeting.txt
for name in garden station museum meeting; do
    sox "$tmp/$name.wav" -b 16 "$name.flac"
done
