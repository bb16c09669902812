#!/usr/bin/env python3
"""Stream real speech through the module's two engines.

Feeds a 16 kHz mono 16-bit WAV file to Zorvan3ASR17BStreamASR in 20 ms
chunks, the way a live source delivers audio, printing each segment as soon
as the engine cuts it and the tail when the stream ends; then transcribes the
whole file with Zorvan3ASR17BOfflineASR, and reports the real-time factor
(processing time / audio duration) of both.

It runs inside a demo host (scripts/demo.sh lays one out in build/demo-host):
the host's stand-in modules, the built module in models/, and the demo's
recogniser-backed toolkit package as funasr.

    python demo/run_demo.py [WAV] [--host DIR] [--realtime] [--verbose]
"""

import argparse
import logging
import os
import re
import sys
import time
import wave
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
DEFAULT_WAV = REPO / "demo" / "samples" / "speech.wav"
DEFAULT_HOST = REPO / "build" / "demo-host"

SAMPLE_RATE = 16000
CHUNK_SAMPLES = 320  # 20 ms
EXPECTED = "expected a 16 kHz mono 16-bit PCM WAV file"

# Exit statuses: 2 for input the demo refuses, 1 when the demo itself fails.
EXIT_REFUSED = 2
EXIT_FAILED = 1


class Refused(Exception):
    """The input is not audio the demo takes; the text says what it got."""


# WAV format tags the standard reader does not take.
_FORMATS = {3: "float", 6: "A-law", 7: "mu-law"}


def _channels(n):
    return {1: "mono", 2: "stereo"}.get(n, f"{n} channels")


def read_wav(path):
    """The file's samples as int16 bytes, or Refused naming what is wrong."""
    p = Path(path)
    if not p.exists():
        raise Refused(f"got no file at {path}")
    if not p.is_file():
        raise Refused(f"got {path}, which is not a file")
    try:
        with open(p, "rb") as f:
            head = f.read(12)
    except OSError as e:
        raise Refused(f"got a file that cannot be read ({e.strerror or e})") from None
    if len(head) < 12 or head[:4] != b"RIFF" or head[8:12] != b"WAVE":
        raise Refused(f"got {path}, which is not a WAV file")
    try:
        with wave.open(str(p), "rb") as w:
            rate, nch, width = w.getframerate(), w.getnchannels(), w.getsampwidth()
            if (rate, nch, width) != (SAMPLE_RATE, 1, 2):
                got = []
                if rate != SAMPLE_RATE:
                    got.append(f"{rate} Hz")
                if nch != 1:
                    got.append(_channels(nch))
                if width != 2:
                    got.append(f"{8 * width}-bit")
                raise Refused("got " + " ".join(got))
            data = w.readframes(w.getnframes())
    except Refused:
        raise
    except wave.Error as e:
        # The standard reader takes integer PCM only; float and compressed
        # WAVs land here as "unknown format: N", broken headers otherwise.
        m = re.fullmatch(r"unknown format: (\d+)", str(e))
        if m:
            kind = _FORMATS.get(int(m[1]), f"format {m[1]}")
            raise Refused(f"got a WAV file of {kind} samples, not PCM") from None
        raise Refused(f"got a damaged WAV file ({e})") from None
    except (EOFError, OSError) as e:
        raise Refused(f"got a damaged WAV file ({str(e) or 'it ends early'})") from None
    # A file cut short in its last frame still plays; drop the odd byte.
    return data[: len(data) - len(data) % 2]


def quiet_logging(verbose):
    # The host logger forwards to the standard "tarsk_asr" logger: keep its
    # info and debug lines out of the demo's output unless asked for.
    if verbose:
        logging.basicConfig(
            level=logging.DEBUG, stream=sys.stderr, format="  [log] %(levelname)s %(message)s"
        )
    else:
        logging.getLogger("tarsk_asr").setLevel(logging.ERROR)


def shown_path(path):
    rel = os.path.relpath(path)
    return str(path) if rel.startswith("..") else rel


def span(start_s, end_s):
    return f"{start_s:6.2f} -{end_s:6.2f} s"


def show(text):
    return text if text else "(nothing recognised)"


def run(args, samples_i16):
    import numpy as np

    audio = np.frombuffer(samples_i16, dtype="<i2").astype(np.float32) / np.float32(32768.0)
    n = len(audio)
    duration = n / SAMPLE_RATE

    sys.path.insert(0, str(args.host))
    import probe  # the stand-in host's call recorder
    import models.zorvan3_asr_17b as zorvan

    print(f"Zorvan3 ASR demo: {shown_path(args.wav)} ({duration:.2f} s, 16 kHz mono)")

    stream = zorvan.Zorvan3ASR17BStreamASR(language="en")
    offline = zorvan.Zorvan3ASR17BOfflineASR(language="en")
    t = time.perf_counter()
    stream.load()
    offline.load()
    load_s = time.perf_counter() - t
    shared = stream._funasr_model is offline._funasr_model
    print(
        f"model loaded in {load_s:.2f} s"
        + (", one toolkit model shared by both engines" if shared else "")
    )

    seg = stream.streaming_segment_samples
    print(f"\nStreaming, {CHUNK_SAMPLES * 1000 // SAMPLE_RATE} ms chunks, {seg / SAMPLE_RATE:g} s segments:")
    busy = 0.0  # time spent inside the engine, not waiting for the next chunk
    fed = 0
    cut = 0  # segments cut so far; the engine cuts as soon as one is buffered
    wall0 = time.perf_counter()
    offsets = range(0, n, CHUNK_SAMPLES) if n else [0]
    for off in offsets:
        chunk = audio[off : off + CHUNK_SAMPLES]
        last = off + CHUNK_SAMPLES >= n
        if args.realtime:
            due = wall0 + (off + len(chunk)) / SAMPLE_RATE
            pause = due - time.perf_counter()
            if pause > 0:
                time.sleep(pause)
        t = time.perf_counter()
        records = stream.stream_generate(chunk, is_final=last, language="en")
        busy += time.perf_counter() - t
        fed += len(chunk)
        # The stand-in host keeps every call it sees for the tests; a long
        # stream would otherwise keep every chunk alive.
        probe.reset()
        new_cuts = fed // seg - cut
        # The demo toolkit gives one record per transcribed piece, so the
        # records pair up with this call's cuts, then the tail.
        for i, rec in enumerate(records):
            if i < new_cuts:
                k = cut + i
                print(f"  {span(k * seg / SAMPLE_RATE, (k + 1) * seg / SAMPLE_RATE)}  {show(rec['text'])}")
            else:
                start = (cut + new_cuts) * seg
                print(f"  {span(start / SAMPLE_RATE, fed / SAMPLE_RATE)}  {show(rec['text'])}  (tail)")
        cut += new_cuts
        sys.stdout.flush()

    print("\nOffline, whole file:")
    t = time.perf_counter()
    records = offline.transcribe(audio, language="en")
    offline_s = time.perf_counter() - t
    for rec in records:
        sentences = rec.get("sentence_info")
        if sentences:
            # The demo toolkit gives sentence times in milliseconds.
            for s in sentences:
                print(f"  {span(s['start'] / 1000, s['end'] / 1000)}  {show(s['text'])}")
        else:
            print(f"  {show(rec['text'])}")

    if duration > 0:
        print(
            f"\nReal-time factor: streaming {busy / duration:.2f} ({busy:.2f} s), "
            f"offline {offline_s / duration:.2f} ({offline_s:.2f} s) "
            f"for {duration:.2f} s of audio"
        )
    return 0


def main(argv=None):
    ap = argparse.ArgumentParser(
        description="Stream a WAV file through the module's streaming engine, "
        "then transcribe it whole with the offline engine."
    )
    ap.add_argument(
        "wav", nargs="?", default=str(DEFAULT_WAV),
        help="16 kHz mono 16-bit PCM WAV file (default: the bundled sample)",
    )
    ap.add_argument(
        "--host", type=Path, default=DEFAULT_HOST,
        help="demo host folder with the installed module (default: build/demo-host)",
    )
    ap.add_argument(
        "--realtime", action="store_true",
        help="feed the chunks at the pace of a live source instead of at once",
    )
    ap.add_argument(
        "-v", "--verbose", action="store_true",
        help="show the host's log lines and full tracebacks",
    )
    args = ap.parse_args(argv)

    try:
        samples = read_wav(args.wav)
    except Refused as e:
        print(f"run_demo: {EXPECTED}, {e}", file=sys.stderr)
        return EXIT_REFUSED

    if not os.path.isdir(args.host / "models"):
        print(f"run_demo: no demo host at {args.host}: run scripts/demo.sh", file=sys.stderr)
        return EXIT_FAILED

    quiet_logging(args.verbose)
    try:
        return run(args, samples)
    except KeyboardInterrupt:
        return 130
    except Exception as e:
        if args.verbose:
            raise
        print(f"run_demo: failed: {type(e).__name__}: {e} (--verbose shows where)", file=sys.stderr)
        return EXIT_FAILED


if __name__ == "__main__":
    sys.exit(main())
