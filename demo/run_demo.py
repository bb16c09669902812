#!/usr/bin/env python3
"""Stream real speech through the module's two engines.

Reads a recording (WAV of any rate, channel count and sample format, FLAC,
Ogg/Vorbis, MP3), mixes it down to mono and resamples it to 16 kHz, then
feeds it to Zorvan3ASR17BStreamASR in 20 ms chunks, the way a live source
delivers audio, printing each segment as soon as the engine cuts it and the
tail when the stream ends; then transcribes the whole file with
Zorvan3ASR17BOfflineASR, reports the language the recogniser heard and the
real-time factor (processing time / audio duration) of both, and draws a
picture of it all (picture.py).

It runs inside a demo host (scripts/demo.sh lays one out): the host's
stand-in modules, the built module in models/, and the demo's toolkit
package as funasr, which runs a Whisper model from the Hugging Face hub or
from a folder (--model).

    python demo/run_demo.py --host DIR [RECORDING] [--model NAME_OR_FOLDER]
                            [--plot FILE.png|.svg|.pdf | --no-plot]
                            [--language CODE] [--dtype fp32|bf16|fp16]
                            [--threads N] [--realtime] [--verbose]

(--host, which scripts/demo.sh gives, is not listed by --help: no user sets
it.) Paths are taken from the folder it is called from, and said as they
were given. Everything that can be checked before the work is (--check does
only that, without the packages the run needs): a refusal is one line naming
the file or model, exit 2.

stdout is the transcript alone: each part's heading, its lines of times and
text, and the language heard; what the demo says about its work (the
recording, the model's load, the conversion, progress, real-time factors,
where the picture went) goes to stderr, with the refusals.
"""

import argparse
import hashlib
import logging
import os
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
DEFAULT_RECORDING = REPO / "demo" / "samples" / "speech.wav"
PICTURE_DIR = REPO / "build" / "pictures"
DEFAULT_MODEL = "openai/whisper-base"
PICTURE_FORMATS = ("png", "svg", "pdf")

SAMPLE_RATE = 16000
CHUNK_SAMPLES = 320  # 20 ms

# Exit statuses: 2 for input the demo refuses, 1 when the demo itself fails.
EXIT_REFUSED = 2
EXIT_FAILED = 1


class Refusal(Exception):
    """Input the demo does not take; the text is the one line it prints."""


def quiet_logging(verbose):
    # The host logger forwards to the standard "tarsk_asr" logger: keep its
    # info and debug lines out of the demo's output unless asked for.
    if verbose:
        logging.basicConfig(
            level=logging.DEBUG, stream=sys.stderr, format="  [log] %(levelname)s %(message)s"
        )
    else:
        logging.getLogger("tarsk_asr").setLevel(logging.ERROR)


def shown(path):
    """A path the demo chose, as the caller would write it from here."""
    rel = os.path.relpath(path)
    return str(path) if rel.startswith("..") else rel


def clock(seconds, width):
    """0:03.00, or 1:02:03.00 from an hour on, right-aligned to ``width``
    so that a column of them lines up to the end of the recording."""
    cs = int(round(seconds * 100))
    h, rest = divmod(cs, 360000)
    m, rest = divmod(rest, 6000)
    s = rest / 100
    # A column that reaches an hour shows hours on every line.
    text = f"{h}:{m:02d}:{s:05.2f}" if h or width >= len("0:00:00.00") else f"{m}:{s:05.2f}"
    return text.rjust(width)


def clock_width(duration):
    return len(clock(duration, 0))


def note(text=""):
    """A line about the demo's work, not of the transcript: to stderr."""
    print(text, file=sys.stderr, flush=True)


def span(a, b, text, width):
    """A line of the transcript: its times, then its text, if any (nothing
    stands in for a span in which nothing was recognised)."""
    line = f"  {clock(a, width)} - {clock(b, width)}"
    return f"{line}  {text}" if text else line


# ---- what is checked before any work ---------------------------------------

def check_recording(path):
    p = Path(path)
    if not p.exists():
        raise Refusal(f"no recording at {path}")
    if not p.is_file():
        raise Refusal(f"{path} is not a file")
    if not os.access(p, os.R_OK):
        raise Refusal(f"{path} cannot be read (no read permission)")
    if p.stat().st_size == 0:
        raise Refusal(f"{path} is empty")


def picture_format(path):
    ext = Path(path).suffix.lower().lstrip(".")
    if ext not in PICTURE_FORMATS:
        got = f".{ext}" if ext else "no extension"
        raise Refusal(
            f"cannot draw the picture as {path}: its extension says the format, "
            f".png, .svg or .pdf, and it has {got}"
        )
    return ext


def check_output(path, said=None):
    """The picture's place must exist and take a file: the demo makes no
    folders the caller did not ask for, and finds out before the work.
    ``said`` is how the path is named (as given, by default)."""
    p = Path(path)
    said = path if said is None else said
    where = p.parent
    if p.is_dir():
        raise Refusal(f"cannot draw the picture as {said}: it is a folder")
    if not where.is_dir():
        what = f"{where} is not a folder" if where.exists() else f"there is no folder {where}"
        raise Refusal(f"cannot draw the picture as {said}: {what}")
    if not os.access(where, os.W_OK | os.X_OK) or (p.exists() and not os.access(p, os.W_OK)):
        raise Refusal(f"cannot draw the picture as {said}: no permission to write there")


def check_model(model):
    # A name is for the hub to judge; only what is plainly meant as a path
    # is judged here.
    p = Path(os.path.expanduser(model))
    if p.exists():
        if not p.is_dir():
            raise Refusal(f"model {model} is a file, not a model folder")
    elif model.startswith(("/", "./", "../", "~")) or model.endswith(os.sep):
        raise Refusal(f"model {model}: no such folder")


def default_picture(recording):
    # The whole file name (talk.wav and talk.mp3 differ) and a digest of the
    # full path (two folders' talk.wav differ too).
    full = str(Path(recording).resolve())
    tag = hashlib.sha256(full.encode()).hexdigest()[:6]
    return PICTURE_DIR / f"{Path(recording).name}-{tag}.png"


def make_picture_folder(path):
    """The default picture's folder is the demo's own, made when missing
    (unlike a folder the caller names, which must exist)."""
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise Refusal(
            f"cannot draw the picture as {shown(path)}: its folder cannot be made "
            f"({e.strerror or e})"
        ) from None


def checked(args):
    """Checks all that needs no audio and no model; fills in defaults."""
    check_recording(args.recording)
    check_model(args.model)
    if args.no_plot:
        args.plot = None
    elif args.plot is None:
        args.plot = default_picture(args.recording)
        args.picture_format = "png"
        make_picture_folder(args.plot)
        check_output(args.plot, shown(args.plot))
    else:
        args.picture_format = picture_format(args.plot)
        check_output(args.plot)


# ---- progress ---------------------------------------------------------------

class Progress:
    """How far the engines are, on stderr: a bar on a terminal, redrawn in
    place and cleared before each line of output; otherwise a line now and
    then, for logs."""

    BAR = 30
    EVERY_S = 10.0

    def __init__(self, label, total_s, stream=sys.stderr):
        self.label = label
        self.total = max(total_s, 1e-9)
        self.stream = stream
        self.tty = stream.isatty()
        self.width = clock_width(total_s)
        self.drawn = False
        self.last = time.monotonic()

    def __call__(self, done_s, total_s=None):
        done = min(max(done_s, 0.0), self.total)
        if self.tty:
            filled = int(self.BAR * done / self.total)
            bar = "#" * filled + "." * (self.BAR - filled)
            self.stream.write(
                f"\r  {self.label} [{bar}] {clock(done, self.width)} of "
                f"{clock(self.total, self.width)}"
            )
            self.stream.flush()
            self.drawn = True
        elif time.monotonic() - self.last >= self.EVERY_S and done < self.total:
            self.last = time.monotonic()
            self.stream.write(f"  ... {self.label}: {clock(done, 0)} of {clock(self.total, 0)} "
                              f"({100 * done / self.total:.0f} %)\n")
            self.stream.flush()

    def clear(self):
        if self.drawn:
            self.stream.write("\r\033[K")
            self.stream.flush()
            self.drawn = False


# ---- the run ----------------------------------------------------------------

def load_engines(zorvan, args):
    settings = dict(
        model=args.model, device=args.device, language=args.language,
        dtype=args.dtype, ncpu=args.threads,
    )
    stream = zorvan.Zorvan3ASR17BStreamASR(**settings)
    offline = zorvan.Zorvan3ASR17BOfflineASR(**settings)
    t = time.perf_counter()
    stream.load()
    first_s = time.perf_counter() - t
    t = time.perf_counter()
    offline.load()
    second_s = time.perf_counter() - t
    model = stream._funasr_model
    times = getattr(model, "timings", {})
    fetched = f", fetched in {times['fetch']:.1f} s" if times.get("fetch", 0) >= 1 else ""
    note(
        f"Model {args.model}: loaded in {times.get('load', first_s):.2f} s "
        f"(the first engine waited {first_s:.2f} s, importing torch and transformers "
        f"{times.get('import', 0):.1f} s{fetched}); "
        f"{getattr(model, 'dtype', args.dtype)} on {getattr(model, 'device', args.device)}, "
        f"{getattr(model, 'threads', args.threads)} threads"
    )
    if offline._funasr_model is model:
        note(f"Second engine: reused the loaded model from the module's cache "
             f"({second_s * 1000:.1f} ms)")
    else:
        note(f"Second engine: loaded a model of its own in {second_s:.2f} s")
    return stream, offline


def stream_through(stream, audio, args, width):
    n = len(audio)
    seg = stream.streaming_segment_samples
    print(f"Streaming, {CHUNK_SAMPLES * 1000 // SAMPLE_RATE} ms chunks, "
          f"{seg / SAMPLE_RATE:g} s segments:")
    import probe  # the stand-in host's call recorder

    progress = Progress("streaming", n / SAMPLE_RATE)
    segments = []  # (start_s, end_s, text, is_tail, language) for the picture
    busy = 0.0  # time spent inside the engine, not waiting for the next chunk
    fed = 0
    cut = 0  # segments cut so far; the engine cuts as soon as one is buffered
    wall0 = time.perf_counter()
    offsets = range(0, n, CHUNK_SAMPLES) if n else [0]
    for off in offsets:
        chunk = audio[off : off + CHUNK_SAMPLES]
        last = off + CHUNK_SAMPLES >= n
        if args.realtime:
            pause = wall0 + (off + len(chunk)) / SAMPLE_RATE - time.perf_counter()
            if pause > 0:
                time.sleep(pause)
        t = time.perf_counter()
        records = stream.stream_generate(chunk, is_final=last, language=args.language)
        busy += time.perf_counter() - t
        fed += len(chunk)
        # The stand-in host keeps every call it sees for the tests; a long
        # stream would otherwise keep every chunk alive.
        probe.reset()
        new_cuts = fed // seg - cut
        # The demo toolkit gives one record per transcribed piece, so the
        # records pair up with this call's cuts, then the tail.
        if records:
            progress.clear()
        for i, rec in enumerate(records):
            if i < new_cuts:
                k = cut + i
                a, b, tail = k * seg / SAMPLE_RATE, (k + 1) * seg / SAMPLE_RATE, False
            else:
                a, b, tail = (cut + new_cuts) * seg / SAMPLE_RATE, fed / SAMPLE_RATE, True
            print(span(a, b, rec["text"], width))
            segments.append((a, b, rec["text"], tail, rec.get("language", "")))
        cut += new_cuts
        if records or off % (SAMPLE_RATE // 2) == 0:
            progress(fed / SAMPLE_RATE)
    progress.clear()
    return segments, busy


def transcribe_whole(offline, audio, args, width):
    duration = len(audio) / SAMPLE_RATE
    print("\nOffline, whole file:")
    progress = Progress("offline", duration)
    model = offline._funasr_model
    if hasattr(model, "progress"):
        model.progress = progress
    t = time.perf_counter()
    try:
        records = offline.transcribe(audio, language=args.language)
    finally:
        if hasattr(model, "progress"):
            model.progress = None
        progress.clear()
    offline_s = time.perf_counter() - t
    sentences = []  # (start_s, end_s, text, [(start_s, end_s) per word]) for the picture
    languages = []
    for rec in records:
        if rec.get("language"):
            languages.append(rec["language"])
        found = rec.get("sentence_info")
        if found:
            # The demo toolkit gives times in milliseconds.
            for s in found:
                a, b = s["start"] / 1000, s["end"] / 1000
                print(span(a, b, s["text"], width))
                words = [(w[0] / 1000, w[1] / 1000) for w in s.get("timestamp") or []]
                sentences.append((a, b, s["text"], words))
        elif rec["text"]:
            print(span(0.0, duration, rec["text"], width))
            sentences.append((0.0, duration, rec["text"], []))
    return sentences, offline_s, languages


def say_language(offline_languages, segments):
    heard = [lang for *_, lang in segments if lang]
    parts = []
    if offline_languages:
        parts.append(f"{', '.join(dict.fromkeys(offline_languages))} (whole file)")
    if heard:
        counts = {}
        for lang in heard:
            counts[lang] = counts.get(lang, 0) + 1
        said = ", ".join(f"{lang} in {k}" for lang, k in counts.items())
        parts.append(f"{said} of {len(segments)} streaming segments")
    print("\nLanguage detected: " + ("; ".join(parts) if parts else "none (no speech heard)"))


def run(args, engines, audio, what):
    n = len(audio)
    duration = n / SAMPLE_RATE
    width = clock_width(duration)
    stream, offline = engines

    segments, busy = stream_through(stream, audio, args, width)
    sentences, offline_s, languages = transcribe_whole(offline, audio, args, width)
    say_language(languages, segments)

    rtf_stream = rtf_offline = None
    if duration > 0:
        rtf_stream, rtf_offline = busy / duration, offline_s / duration
        note(
            f"Real-time factor: streaming {rtf_stream:.2f} ({busy:.2f} s), "
            f"offline {rtf_offline:.2f} ({offline_s:.2f} s) "
            f"for {duration:.2f} s of audio"
        )

    if args.plot is not None:
        import picture

        pages = picture.draw(
            args.plot, fmt=args.picture_format, audio=audio, rate=SAMPLE_RATE,
            segments=[s[:4] for s in segments], sentences=sentences,
            title=f"{Path(args.recording).name} ({duration:.2f} s): {what}; model {args.model}",
            rtf_stream=rtf_stream, rtf_offline=rtf_offline,
        )
        said = str(args.plot) if args.plot_given else shown(args.plot)
        if len(pages) == 1:
            note(f"Picture: {said} ({pages[0][1]}x{pages[0][2]})")
        else:
            first = pages[0]
            note(f"Picture: {said} ({first[1]}x{first[2]}), {len(pages)} pages"
                  + ("" if args.picture_format == "pdf" else
                     ": " + ", ".join(shown(p) if not args.plot_given else str(p)
                                      for p, _, _ in pages[1:]) + " after it"))
    return 0


def native_bf16():
    """Whether the processor computes in bf16 itself (AVX-512 BF16 or AMX):
    elsewhere torch emulates it, more slowly than fp32."""
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as f:
            for line in f:
                if line.startswith("flags"):
                    flags = set(line.split(":", 1)[1].split())
                    return bool(flags & {"avx512_bf16", "amx_bf16"})
    except OSError:
        pass
    return False


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line, as every refusal of the demo.
        self.exit(EXIT_REFUSED, f"run_demo: {message} (--help lists the options)\n")


def parser():
    ap = _Parser(
        prog="demo.sh",
        description="Stream a recording through the module's streaming engine, "
        "then transcribe it whole with the offline engine, and draw both. "
        "Paths are taken from the folder you call it from.",
        epilog="bash scripts/demo.sh --serve starts the live demo instead: a web page that "
        "transcribes the microphone and uploaded files (--serve --help lists its options).",
    )
    ap.add_argument(
        "recording", nargs="?", default=str(shown(DEFAULT_RECORDING)),
        help="WAV (any rate, channels, sample format), FLAC, Ogg/Vorbis or MP3 file, "
        "mixed down to mono and resampled to 16 kHz (default: the bundled sample)",
    )
    ap.add_argument(
        "--model", default=DEFAULT_MODEL, metavar="NAME_OR_FOLDER",
        help="Whisper model: a name on the Hugging Face hub, fetched once and kept in "
        f"its local cache, or a folder holding one (default: {DEFAULT_MODEL})",
    )
    pic = ap.add_mutually_exclusive_group()
    pic.add_argument(
        "--plot", metavar="FILE",
        help="where to write the picture, as PNG, SVG or PDF by its extension "
        "(default: build/pictures/NAME-XXXXXX.png in the repository)",
    )
    pic.add_argument("--no-plot", action="store_true", help="draw no picture")
    ap.add_argument(
        "--language", default="auto", metavar="CODE",
        help="language to decode in, such as en; auto (the default) decodes in the "
        "language the recogniser hears",
    )
    ap.add_argument(
        "--dtype", default="auto", choices=["auto", "fp32", "bf16", "fp16"],
        help="the engines' precision setting; auto (the default) is bf16 on a processor "
        "that computes in bf16 natively, where it is faster at the same accuracy, "
        "else fp32",
    )
    ap.add_argument(
        "--threads", type=int, default=min(4, os.cpu_count() or 1), metavar="N",
        help="torch threads, the engines' ncpu setting (default: up to 4)",
    )
    ap.add_argument("--device", default="auto", help="the engines' device setting (default auto)")
    # The demo host folder with the installed module: scripts/demo.sh gives
    # it, no user does.
    ap.add_argument("--host", type=Path, default=None, help=argparse.SUPPRESS)
    ap.add_argument(
        "--realtime", action="store_true",
        help="feed the chunks at the pace of a live source instead of at once",
    )
    ap.add_argument(
        "-v", "--verbose", action="store_true",
        help="show the host's log lines and full tracebacks",
    )
    ap.add_argument("--check", action="store_true", help=argparse.SUPPRESS)
    return ap


def refuse(text):
    print(f"run_demo: {text}", file=sys.stderr)
    return EXIT_REFUSED


def as_typed(text, model):
    """A refusal of a model folder names it as the caller typed it, not as
    the host's lookup resolved it (to a full path)."""
    full = os.path.abspath(os.path.expanduser(model))
    if full == model or not os.path.isdir(full):
        return text
    return text.replace(f"model folder {full} ", f"model folder {model} ")


def main(argv=None):
    # Each line of the transcript as it comes, in its place among the notes
    # on stderr, when both go to one file.
    if hasattr(sys.stdout, "reconfigure"):
        sys.stdout.reconfigure(line_buffering=True)
    args = parser().parse_args(argv)
    args.plot_given = args.plot is not None
    if args.dtype == "auto":
        args.dtype = "bf16" if native_bf16() else "fp32"
    if args.threads < 1:
        return refuse(f"--threads {args.threads}: at least 1")
    try:
        checked(args)
    except Refusal as e:
        return refuse(e)
    if args.check:
        return 0

    from recording import Refused, accepted, probe_recording, read_recording

    try:
        length_s = probe_recording(args.recording)
    except Refused as e:
        return refuse(f"expected an audio file ({accepted()}), got {e}")
    except RuntimeError as e:
        # The reader or the resampler is missing.
        print(f"run_demo: failed: {e}", file=sys.stderr)
        return EXIT_FAILED

    host = args.host
    if host is None or not os.path.isdir(Path(host) / "models"):
        print(f"run_demo: no demo host at {host}: run scripts/demo.sh", file=sys.stderr)
        return EXIT_FAILED
    sys.path.insert(0, str(host))
    quiet_logging(args.verbose)
    try:
        import funasr
        import models.zorvan3_asr_17b as zorvan

        note(f"Zorvan3 ASR demo: {args.recording} ({length_s:.2f} s)")
        try:
            engines = load_engines(zorvan, args)
        except funasr.ModelUnavailable as e:
            return refuse(as_typed(str(e), args.model))
        try:
            audio, what = read_recording(args.recording)
        except Refused as e:
            return refuse(f"expected an audio file ({accepted()}), got {e}")
        note(what)
        note()
        return run(args, engines, audio, what)
    except KeyboardInterrupt:
        return 130
    except Exception as e:
        if args.verbose:
            raise
        text = str(e).splitlines()[0] if str(e) else ""
        print(f"run_demo: failed: {type(e).__name__}: {text} (--verbose shows where)",
              file=sys.stderr)
        return EXIT_FAILED


if __name__ == "__main__":
    sys.exit(main())
