#!/usr/bin/env python3
"""Peak memory of the demo on long recordings: the figures of the README.

    python demo/memory.py --host build/demo-hosts/XXXX [--model NAME]
        [--threads N] [MINUTES ...]

For each length (by default 1, 10 and 60 minutes) a recording is made from
the bundled sample and the held-out recordings, one after another with a
pause between them and over again until it is that long, written as a
16 kHz mono 16-bit WAV into build/memory/ (made at run time, never kept in
the repository: an hour is 115 MB); then the whole demo runs on it as a
user runs it, picture included, in a process of its own. Its resident
memory is read every 0.2 s, noting which part of the run it was in
(loading, streaming, offline, picture), and its peak is the kernel's own
count (the child's maximum resident set size, as /usr/bin/time -v gives
it). One line per recording, then a JSON line of all the figures.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
OUT = REPO / "build" / "memory"
SOURCES = [HERE / "samples" / "speech.wav"] + sorted((HERE / "samples" / "heldout").glob("*.flac"))
RATE = 16000
PAUSE_S = 0.8


def make_recording(path, minutes):
    """Writes ``minutes`` of speech to ``path``, block by block, so that
    making it holds no more than one source at a time."""
    sys.path.insert(0, str(HERE))
    import soundfile as sf
    from recording import read_recording

    pieces = [read_recording(p)[0] for p in SOURCES]
    pause = np.zeros(int(PAUSE_S * RATE), np.float32)
    want = int(minutes * 60 * RATE)
    written = 0
    tmp = path.with_suffix(".part.wav")
    with sf.SoundFile(str(tmp), "w", samplerate=RATE, channels=1, subtype="PCM_16") as f:
        k = 0
        while written < want:
            for block in (pieces[k % len(pieces)], pause):
                block = block[: want - written]
                f.write(block)
                written += len(block)
            k += 1
    os.replace(tmp, path)


def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def run_demo(args, recording, picture):
    """(peak MB, {part: peak MB seen}, seconds, stdout) of one demo run."""
    cmd = [sys.executable, str(HERE / "run_demo.py"), str(recording), "--host", str(args.host),
           "--model", args.model, "--threads", str(args.threads), "--plot", str(picture)]
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    t = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    part = ["loading"]
    lines = []

    def read():
        for line in proc.stdout:
            lines.append(line)
            for name in ("Streaming", "Offline", "Language detected", "Picture"):
                if line.startswith(name) or line.startswith("\n" + name):
                    part[0] = {"Language detected": "picture"}.get(name, name.lower())

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    seen = {}
    while True:
        # Waited for here, not by Popen, for the kernel's count of this
        # child's own peak.
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        seen[part[0]] = max(seen.get(part[0], 0.0), rss_mb(proc.pid))
        time.sleep(0.2)
    proc.returncode = os.waitstatus_to_exitcode(status)
    reader.join()
    err = proc.stderr.read()
    if proc.returncode != 0:
        sys.exit(f"memory: the demo failed on {recording} ({proc.returncode}):\n{err}")
    return usage.ru_maxrss / 1024, seen, time.monotonic() - t, "".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("minutes", nargs="*", type=float, default=[1, 10, 60])
    ap.add_argument("--host", type=Path, required=True)
    ap.add_argument("--model", default="openai/whisper-base")
    ap.add_argument("--threads", type=int, default=min(8, os.cpu_count() or 1))
    args = ap.parse_args()
    OUT.mkdir(parents=True, exist_ok=True)
    figures = []
    for minutes in sorted(args.minutes):
        recording = OUT / f"speech-{minutes:g}min.wav"
        if not recording.exists():
            make_recording(recording, minutes)
        peak, seen, took, out = run_demo(args, recording, OUT / f"speech-{minutes:g}min.png")
        words = sum(len(m[1].split()) for m in re.finditer(r"^  +\S+ - +\S+  (.*)$", out, re.M))
        parts = ", ".join(f"{k} {v / 1024:.2f}" for k, v in seen.items())
        print(f"{minutes:g} min: peak {peak / 1024:.2f} GB ({parts}); {took:.0f} s; "
              f"{words} words in both engines' lines", flush=True)
        figures.append({"minutes": minutes, "peak_gb": round(peak / 1024, 3),
                        "parts_gb": {k: round(v / 1024, 3) for k, v in seen.items()},
                        "seconds": round(took), "model": args.model, "threads": args.threads})
    print(json.dumps(figures))


if __name__ == "__main__":
    main()
