#!/usr/bin/env python3
"""Stream real speech through the module's two engines.

Reads a recording (WAV of any rate, channel count and sample format, FLAC,
Ogg/Vorbis, MP3), mixes it down to mono and resamples it to 16 kHz, then
feeds it to Zorvan3ASR17BStreamASR in 20 ms chunks, the way a live source
delivers audio, printing each segment as soon as the engine cuts it and the
tail when the stream ends; then transcribes the whole file with
Zorvan3ASR17BOfflineASR, reports the real-time factor (processing time /
audio duration) of both and draws a picture of it all (picture.py).

It runs inside a demo host (scripts/demo.sh lays one out in build/demo-host):
the host's stand-in modules, the built module in models/, and the demo's
recogniser-backed toolkit package as funasr.

    python demo/run_demo.py [RECORDING] [--plot PNG | --no-plot] [--host DIR]
                            [--realtime] [--verbose]
"""

import argparse
import logging
import os
import sys
import time
from pathlib import Path

from recording import SAMPLE_RATE, Refused, accepted, read_recording

REPO = Path(__file__).resolve().parent.parent
DEFAULT_RECORDING = REPO / "demo" / "samples" / "speech.wav"
DEFAULT_HOST = REPO / "build" / "demo-host"
PLOT_DIR = REPO / "build"

CHUNK_SAMPLES = 320  # 20 ms

# Exit statuses: 2 for input the demo refuses, 1 when the demo itself fails.
EXIT_REFUSED = 2
EXIT_FAILED = 1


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


def default_plot(recording):
    return PLOT_DIR / f"demo-{Path(recording).stem}.png"


def run(args, audio, what):
    n = len(audio)
    duration = n / SAMPLE_RATE

    sys.path.insert(0, str(args.host))
    import probe  # the stand-in host's call recorder
    import models.zorvan3_asr_17b as zorvan

    print(f"Zorvan3 ASR demo: {shown_path(args.recording)} ({duration:.2f} s)")
    print(what)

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
    segments = []  # (start_s, end_s, text, is_tail) for the picture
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
                a, b, tail = k * seg / SAMPLE_RATE, (k + 1) * seg / SAMPLE_RATE, False
                print(f"  {span(a, b)}  {show(rec['text'])}")
            else:
                a, b, tail = (cut + new_cuts) * seg / SAMPLE_RATE, fed / SAMPLE_RATE, True
                print(f"  {span(a, b)}  {show(rec['text'])}  (tail)")
            segments.append((a, b, rec["text"], tail))
        cut += new_cuts
        sys.stdout.flush()

    print("\nOffline, whole file:")
    sentences = []  # (start_s, end_s, text) for the picture
    t = time.perf_counter()
    records = offline.transcribe(audio, language="en")
    offline_s = time.perf_counter() - t
    for rec in records:
        found = rec.get("sentence_info")
        if found:
            # The demo toolkit gives sentence times in milliseconds.
            for s in found:
                a, b = s["start"] / 1000, s["end"] / 1000
                print(f"  {span(a, b)}  {show(s['text'])}")
                sentences.append((a, b, s["text"]))
        else:
            print(f"  {show(rec['text'])}")
            if rec["text"]:
                sentences.append((0.0, duration, rec["text"]))

    rtf_stream = rtf_offline = None
    if duration > 0:
        rtf_stream, rtf_offline = busy / duration, offline_s / duration
        print(
            f"\nReal-time factor: streaming {rtf_stream:.2f} ({busy:.2f} s), "
            f"offline {rtf_offline:.2f} ({offline_s:.2f} s) "
            f"for {duration:.2f} s of audio"
        )

    if args.plot is not None:
        import picture

        args.plot.parent.mkdir(parents=True, exist_ok=True)
        w, h = picture.draw(
            args.plot, audio=audio, rate=SAMPLE_RATE, segments=segments, sentences=sentences,
            title=f"{Path(args.recording).name} ({duration:.2f} s): {what}",
            rtf_stream=rtf_stream, rtf_offline=rtf_offline,
        )
        print(f"\nPicture: {shown_path(args.plot)} ({w}x{h})")
    return 0


def main(argv=None):
    ap = argparse.ArgumentParser(
        description="Stream a recording through the module's streaming engine, "
        "then transcribe it whole with the offline engine, and draw both."
    )
    ap.add_argument(
        "recording", nargs="?", default=str(DEFAULT_RECORDING),
        help="WAV (any rate, channels, sample format), FLAC, Ogg/Vorbis or MP3 file, "
        "mixed down to mono and resampled to 16 kHz (default: the bundled sample)",
    )
    pic = ap.add_mutually_exclusive_group()
    pic.add_argument(
        "--plot", type=Path, metavar="PNG",
        help="where to write the picture (default: build/demo-NAME.png)",
    )
    pic.add_argument("--no-plot", action="store_true", help="draw no picture")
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
    if args.no_plot:
        args.plot = None
    elif args.plot is None:
        args.plot = default_plot(args.recording)

    try:
        audio, what = read_recording(args.recording)
    except Refused as e:
        print(f"run_demo: expected an audio file ({accepted()}), {e}", file=sys.stderr)
        return EXIT_REFUSED
    except RuntimeError as e:
        # The reader or the resampler is missing.
        print(f"run_demo: failed: {e}", file=sys.stderr)
        return EXIT_FAILED

    if not os.path.isdir(args.host / "models"):
        print(f"run_demo: no demo host at {args.host}: run scripts/demo.sh", file=sys.stderr)
        return EXIT_FAILED

    quiet_logging(args.verbose)
    try:
        return run(args, audio, what)
    except KeyboardInterrupt:
        return 130
    except Exception as e:
        if args.verbose:
            raise
        print(f"run_demo: failed: {type(e).__name__}: {e} (--verbose shows where)", file=sys.stderr)
        return EXIT_FAILED


if __name__ == "__main__":
    sys.exit(main())
