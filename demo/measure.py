#!/usr/bin/env python3
"""The figures of the README's recogniser table, measured through the
module's two engines in a demo host: word error rate of each recording
transcribed whole (offline engine) and through 3 s cuts (streaming engine),
real-time factor of both, load time and peak resident memory.

    python demo/measure.py --host build/demo-hosts/XXXX [--model NAME]
        [--dtype fp32|bf16] [--threads N] [RECORDING ...]

Each recording is read with the demo's reader and needs its text beside it
(NAME.txt, the words spoken); by default the held-out recordings and the
bundled sample. The word error rate is counted after the recogniser's own
English normaliser on both sides (lower case, no punctuation, numbers and
spellings written one way), as is usual for it.
"""

import argparse
import json
import os
import resource
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
DEFAULTS = sorted((HERE / "samples" / "heldout").glob("*.flac")) + [HERE / "samples" / "speech.wav"]
CHUNK = 320


def edits(ref, hyp):
    """Word-level edit distance."""
    row = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        prev, row[0] = row[0], i
        for j, h in enumerate(hyp, 1):
            cur = min(row[j] + 1, row[j - 1] + 1, prev + (r != h))
            prev, row[j] = row[j], cur
    return row[-1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("recordings", nargs="*", type=Path, default=DEFAULTS)
    ap.add_argument("--host", type=Path, required=True)
    ap.add_argument("--model", default="openai/whisper-tiny")
    ap.add_argument("--dtype", default="fp32")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--language", default="auto")
    ap.add_argument("--json", action="store_true", help="one JSON line of the totals")
    args = ap.parse_args()

    sys.path.insert(0, str(HERE))
    sys.path.insert(0, str(args.host))
    from recording import read_recording

    import logging

    logging.getLogger("tarsk_asr").setLevel(logging.ERROR)
    t = time.perf_counter()
    import models.zorvan3_asr_17b as zorvan
    import probe

    settings = dict(model=args.model, dtype=args.dtype, ncpu=args.threads, language=args.language)
    stream = zorvan.Zorvan3ASR17BStreamASR(**settings)
    offline = zorvan.Zorvan3ASR17BOfflineASR(**settings)
    stream.load()
    offline.load()
    load_s = time.perf_counter() - t
    timings = stream._funasr_model.timings
    from transformers import WhisperTokenizer

    tok = WhisperTokenizer.from_pretrained("openai/whisper-tiny", local_files_only=True)

    def words(text):
        return tok.normalize(text).split()

    totals = {"words": 0, "offline_err": 0, "cuts_err": 0, "audio_s": 0.0,
              "offline_s": 0.0, "cuts_s": 0.0}
    for path in args.recordings:
        ref = words(path.with_suffix(".txt").read_text())
        audio, _ = read_recording(path)
        dur = len(audio) / 16000
        t = time.perf_counter()
        whole = " ".join(r["text"] for r in offline.transcribe(audio, language=args.language))
        off_s = time.perf_counter() - t
        cuts, busy = [], 0.0
        for off in range(0, len(audio), CHUNK):
            t = time.perf_counter()
            recs = stream.stream_generate(
                audio[off : off + CHUNK], is_final=off + CHUNK >= len(audio), language=args.language
            )
            busy += time.perf_counter() - t
            probe.reset()
            cuts += [r["text"] for r in recs]
        e_off, e_cut = edits(ref, words(whole)), edits(ref, words(" ".join(cuts)))
        print(f"{path.name:14} {len(ref):4d} words  offline {100 * e_off / len(ref):5.1f} % "
              f"(RTF {off_s / dur:.2f})  cuts {100 * e_cut / len(ref):5.1f} % (RTF {busy / dur:.2f})")
        if os.environ.get("MEASURE_SHOW"):
            print("   whole:", whole)
            print("   cuts: ", " | ".join(cuts))
        totals["words"] += len(ref)
        totals["offline_err"] += e_off
        totals["cuts_err"] += e_cut
        totals["audio_s"] += dur
        totals["offline_s"] += off_s
        totals["cuts_s"] += busy
    rss_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    n = totals["words"]
    summary = {
        "model": args.model, "dtype": args.dtype, "threads": args.threads,
        "wer_offline": round(100 * totals["offline_err"] / n, 1),
        "wer_cuts": round(100 * totals["cuts_err"] / n, 1),
        "rtf_offline": round(totals["offline_s"] / totals["audio_s"], 3),
        "rtf_cuts": round(totals["cuts_s"] / totals["audio_s"], 3),
        "load_s": round(timings["load"], 2), "import_s": round(timings["import"], 2),
        "first_load_s": round(load_s, 2), "peak_rss_mb": round(rss_mb),
        "words": n,
    }
    print(json.dumps(summary) if args.json else summary)


if __name__ == "__main__":
    main()
