"""The demo end to end on its Whisper-backed toolkit (openai/whisper-tiny,
the smallest): the bundled sample streamed through the streaming engine and
transcribed whole by the offline engine; held-out recordings it was never
tuned on, in every kind of file it reads; its refusals, one line each, before
any work; paths from the caller's folder; two demos side by side.

The model stack (torch, transformers) is installed in the 3.12 stage only,
which sets ZORVAN_DEMO_TESTS=1; everywhere else, and under the sanitizers
(torch's own native code is no part of what they check), these tests skip.
They share one worker when the suite runs in parallel: one model download
and one warm cache, not one per worker."""

import importlib.util
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import wave
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf
import soxr
from conftest import run_py

REPO = Path(__file__).resolve().parent.parent
BUILD_DIR = Path(os.environ.get("ZORVAN_BUILD", REPO / "build"))
RUN_DEMO = REPO / "demo" / "run_demo.py"
DEMO_SH = REPO / "scripts" / "demo.sh"
SAMPLE = REPO / "demo" / "samples" / "speech.wav"
HELDOUT = REPO / "demo" / "samples" / "heldout"
MODEL = "openai/whisper-tiny"

SANITIZED = str(BUILD_DIR).rstrip("/").endswith("asan") or "libasan" in os.environ.get(
    "LD_PRELOAD", ""
)
pytestmark = [
    pytest.mark.xdist_group("demo"),
    pytest.mark.skipif(
        SANITIZED,
        reason="demo tests are not run under the sanitizers: torch's native code is no "
        "part of what they check",
    ),
    pytest.mark.skipif(
        os.environ.get("ZORVAN_DEMO_TESTS") != "1",
        reason="demo tests run in the 3.12 stage, which installs the model stack and sets "
        "ZORVAN_DEMO_TESTS=1",
    ),
]

HAS_MP3 = "MP3" in sf.available_formats()
KINDS_SAID = "WAV, FLAC, Ogg/Vorbis or MP3" if HAS_MP3 else "WAV, FLAC or Ogg/Vorbis"
EXPECTED = f"run_demo: expected an audio file ({KINDS_SAID}), got "

# One span line of either part: "  0:03.00 - 0:06.00  text", or the times
# alone where nothing was recognised.
SPAN = re.compile(r"^  +((?:\d+:)?\d+:\d\d\.\d\d) - +((?:\d+:)?\d+:\d\d\.\d\d)(?:  (.*))?$")
# What the transcript on stdout holds besides span lines: the parts'
# headings, the blank lines between them and the language heard.
TRANSCRIPT = re.compile(r"Streaming, 20 ms chunks, 3 s segments:|Offline, whole file:|"
                        r"Language detected: .*|")
# The demo's notes about its work, on stderr: the recording, the model's
# load, the conversion, the real-time factors, the picture; and its progress
# lines, every 10 s where stderr is no terminal.
NOTE = re.compile(r"Zorvan3 ASR demo: |Model |Second engine: |\d+(\.\d+)? kHz |"
                  r"Real-time factor: |Picture: ")
PROGRESS = re.compile(r"  \.\.\. (streaming|offline): ")


def seconds(clock):
    parts = [float(p) for p in clock.split(":")]
    return sum(p * 60 ** k for k, p in enumerate(reversed(parts)))


def words_of(text):
    return re.sub(r"[^a-z0-9' ]", " ", text.lower()).split()


@pytest.fixture(scope="module")
def demo_host(tmp_path_factory):
    """The test host with the demo's host overrides and toolkit in place of
    the test toolkit, as scripts/demo.sh lays it out."""
    host = tmp_path_factory.mktemp("demo-host")
    skip = shutil.ignore_patterns("__pycache__", "*.pyc")
    shutil.copytree(REPO / "standin", host, dirs_exist_ok=True, ignore=skip)
    shutil.copytree(REPO / "demo" / "host", host, dirs_exist_ok=True, ignore=skip)
    shutil.rmtree(host / "funasr")
    shutil.copytree(REPO / "demo" / "toolkit" / "funasr", host / "funasr", ignore=skip)
    for so in (BUILD_DIR / "host" / "models").glob("zorvan3_asr_17b*.so"):
        shutil.copy2(so, host / "models")
    return host


def demo_env():
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def run_demo(host, *args, plot=None, timeout=300, cwd=None, env=None):
    """The demo on ``args`` with the test model, drawing its picture into
    ``plot`` (none when not given)."""
    args = [*args, "--no-plot"] if plot is None else [*args, "--plot", str(plot)]
    if not any(a == "--model" for a in args):
        args = ["--model", MODEL, *args]
    return subprocess.run(
        [sys.executable, str(RUN_DEMO), "--host", str(host), "--threads", "2", *args],
        env=env or demo_env(), capture_output=True, text=True, timeout=timeout, cwd=cwd,
    )


def ran(proc):
    if proc.returncode != 0:
        pytest.fail(f"demo failed with status {proc.returncode}\n--- stdout ---\n"
                    f"{proc.stdout}\n--- stderr ---\n{proc.stderr}", pytrace=False)
    return proc


def quiet(stderr):
    """stderr holds nothing but the demo's notes, the toolkit's note of a
    first download and its progress bar: no warnings, no tracebacks."""
    lines = [l for l in stderr.splitlines() if l.strip()]
    return [l for l in lines if not NOTE.match(l) and not PROGRESS.match(l)
            and not l.startswith("[funasr] fetching") and "it/s]" not in l and "Fetching" not in l]


def notes(stderr):
    """The demo's own notes on stderr, in order."""
    return [l for l in stderr.splitlines() if NOTE.match(l)]


def not_transcript(stdout):
    """The lines of stdout that are not the transcript's: none, so that a
    saved transcript holds no progress, timings or notes."""
    return [l for l in stdout.splitlines() if not (SPAN.match(l) or TRANSCRIPT.fullmatch(l))]


def sections(stdout):
    """The span lines of the streaming part and of the offline part."""
    stream, offline, part = [], [], None
    for line in stdout.splitlines():
        if line.startswith("Streaming"):
            part = stream
        elif line.startswith("Offline"):
            part = offline
        elif part is not None and (m := SPAN.match(line)):
            part.append((seconds(m[1]), seconds(m[2]), m[3] or ""))
    return stream, offline


def png_size(path):
    """(width, height) from a PNG file's header."""
    head = Path(path).read_bytes()[:24]
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", head
    return struct.unpack(">II", head[16:24])


# ---- the bundled sample -----------------------------------------------------

# Words of the sample that the recogniser gets both whole and in 3 s
# segments, none of them split by a segment boundary.
WORDS = (
    "morning weather store bread milk park river sister week "
    "dinner movie home tonight train help day"
).split()


@pytest.fixture(scope="module")
def sample_run(demo_host, tmp_path_factory):
    png = tmp_path_factory.mktemp("picture") / "sample.png"
    return ran(run_demo(demo_host, str(SAMPLE), plot=png)), png


def test_sample_streams_in_3s_segments_then_tail(sample_run):
    with wave.open(str(SAMPLE)) as w:
        duration = w.getnframes() / w.getframerate()
    stream, _ = sections(sample_run[0].stdout)
    n_full = int(duration // 3)
    want = [(3.0 * k, 3.0 * (k + 1)) for k in range(n_full)]
    want.append((3.0 * n_full, round(duration, 2)))
    assert [(a, b) for a, b, _ in stream] == want
    # The text column holds the recognised text alone.
    assert not any("(" in t for _, _, t in stream), stream
    assert not_transcript(sample_run[0].stdout) == []


def test_sample_is_recognised_by_both_engines_with_sentence_times(sample_run):
    stream, offline = sections(sample_run[0].stdout)
    streamed = words_of(" ".join(t for _, _, t in stream))
    whole = words_of(" ".join(t for _, _, t in offline))
    assert [w for w in WORDS if w not in streamed] == []
    assert [w for w in WORDS if w not in whole] == []
    # Sentences with times from the recogniser, in order and inside the file.
    assert len(offline) >= 5
    assert all(a < b for a, b, _ in offline)
    assert all(b1 <= a2 + 0.05 for (_, b1, _), (a2, _, _) in zip(offline, offline[1:]))
    assert offline[-1][1] <= 26.42
    # "Good morning." is the first sentence and takes under two seconds.
    assert offline[0][2] == "Good morning." and offline[0][1] < 2.0


def test_sample_run_reports_model_cache_language_rtf_and_picture(sample_run):
    proc, png = sample_run
    out = proc.stdout
    lines = notes(proc.stderr)
    assert lines[0] == f"Zorvan3 ASR demo: {SAMPLE} (26.42 s)"
    assert re.fullmatch(
        rf"Model {re.escape(MODEL)}: loaded in \d+\.\d\d s \(the first engine waited "
        r"\d+\.\d\d s, importing torch and transformers \d+\.\d s(, fetched in \d+\.\d s)?\); "
        r"(float32|bfloat16) on cpu, 2 threads", lines[1]), lines[1]
    assert re.fullmatch(r"Second engine: reused the loaded model from the module's cache "
                        r"\(\d+\.\d ms\)", lines[2]), lines[2]
    assert lines[3] == "16 kHz mono 16-bit WAV, no resampling needed"
    assert out.endswith("\nLanguage detected: en (whole file); en in 9 of 9 streaming segments\n")
    assert re.fullmatch(r"Real-time factor: streaming \d+\.\d\d \(\d+\.\d\d s\), "
                        r"offline \d+\.\d\d \(\d+\.\d\d s\) for 26\.42 s of audio", lines[4])
    w, h = png_size(png)
    assert w == 2000 and 300 < h < 700
    assert lines[5:] == [f"Picture: {png} ({w}x{h})"], lines
    assert quiet(proc.stderr) == []


# ---- held-out recordings, every kind of file --------------------------------

@pytest.fixture(scope="module")
def station():
    """The held-out station announcement (never used to tune anything), the
    first 8 s at 16 kHz, and the words in it that matter."""
    data, rate = sf.read(str(HELDOUT / "station.flac"), dtype="float32")
    data = soxr.resample(data, rate, 16000, quality="HQ")
    return data[: 8 * 16000]


STATION_WORDS = ("evening", "message", "passengers", "train", "airport")


def make_recording(path, speech, rate, channels, container, subtype):
    audio = speech if rate == 16000 else soxr.resample(speech, 16000, rate, quality="HQ")
    if channels > 1:
        # One voice at a different level on every channel, as from a pair
        # of microphones at different distances.
        audio = np.stack([audio * (1 - 0.2 * c) for c in range(channels)], axis=1)
    sf.write(str(path), audio, rate, format=container, subtype=subtype)


needs_mp3 = pytest.mark.skipif(not HAS_MP3, reason="the bundled libsndfile has no MP3 support")

KINDS = [
    pytest.param(44100, 2, "WAV", "FLOAT", "44.1 kHz stereo float WAV, resampled to 16 kHz mono",
                 id="wav-44k1-stereo-float"),
    pytest.param(48000, 1, "WAV", "PCM_24", "48 kHz mono 24-bit WAV, resampled to 16 kHz",
                 id="wav-48k-mono-24bit"),
    pytest.param(16000, 2, "WAV", "PCM_16", "16 kHz stereo 16-bit WAV, mixed down to mono",
                 id="wav-16k-stereo"),
    pytest.param(8000, 1, "WAV", "ULAW", "8 kHz mono mu-law WAV, resampled to 16 kHz",
                 id="wav-8k-mulaw"),
    pytest.param(44100, 2, "FLAC", "PCM_16", "44.1 kHz stereo 16-bit FLAC, resampled to 16 kHz mono",
                 id="flac-44k1-stereo"),
    pytest.param(48000, 2, "OGG", "VORBIS", "48 kHz stereo Ogg Vorbis, resampled to 16 kHz mono",
                 id="ogg-vorbis-48k-stereo"),
    pytest.param(44100, 2, "MP3", "MPEG_LAYER_III", "44.1 kHz stereo MP3, resampled to 16 kHz mono",
                 id="mp3-44k1-stereo", marks=needs_mp3),
]


@pytest.mark.parametrize("rate, channels, container, subtype, what", KINDS)
def test_heldout_recording_of_every_kind_is_converted_and_recognised(
    demo_host, tmp_path, station, rate, channels, container, subtype, what
):
    path = tmp_path / f"station.{container.lower()}"
    make_recording(path, station, rate, channels, container, subtype)
    proc = ran(run_demo(demo_host, str(path)))
    lines = notes(proc.stderr)
    m = re.fullmatch(rf"Zorvan3 ASR demo: {re.escape(str(path))} \((\d+\.\d\d) s\)", lines[0])
    assert m, lines[0]
    # Lossy coders pad the end by a frame or so.
    assert 8.0 <= float(m[1]) < 8.1
    assert lines[3] == what
    stream, offline = sections(proc.stdout)
    assert [(a, b) for a, b, _ in stream] == [(0.0, 3.0), (3.0, 6.0), (6.0, float(m[1]))]
    for text in (" ".join(t for _, _, t in stream), " ".join(t for _, _, t in offline)):
        assert [w for w in STATION_WORDS if w not in words_of(text)] == [], proc.stdout
    assert "\nLanguage detected: en (whole file)" in proc.stdout
    assert quiet(proc.stderr) == []


def test_heldout_word_error_rates_whole_and_in_3s_segments(demo_host):
    # The figures of the README, on the held-out recordings alone, through
    # both engines. The bounds leave room above what whisper-tiny measures
    # here (4.5 % whole, 11.3 % in 3 s segments), for a machine whose
    # arithmetic rounds differently; a fault in the audio path, the cuts or
    # the decoding costs far more than that.
    proc = subprocess.run(
        [sys.executable, str(REPO / "demo" / "measure.py"), "--host", str(demo_host),
         "--model", MODEL, "--threads", "2", "--json",
         *sorted(str(p) for p in HELDOUT.glob("*.flac"))],
        env=demo_env(), capture_output=True, text=True, timeout=600,
    )
    assert proc.returncode == 0, proc.stderr
    import json

    figures = json.loads(proc.stdout.splitlines()[-1])
    assert figures["words"] == 222
    assert figures["wer_offline"] <= 8.0, proc.stdout
    assert figures["wer_cuts"] <= 15.0, proc.stdout
    # Both engines keep up with a live source on two threads.
    assert figures["rtf_cuts"] < 1.0 and figures["rtf_offline"] < 1.0, proc.stdout


# ---- the toolkit, as the module drives it -----------------------------------

TOOLKIT_CHECKS = r"""
import json, sys, numpy as np, soundfile as sf, soxr, torch
import probe
import models.zorvan3_asr_17b as zorvan
from funasr import AutoModel

def read(name):
    a, r = sf.read(name, dtype="float32")
    return soxr.resample(a, r, 16000, quality="HQ")

out = {}
# The precision the engine names reaches torch: the module's default (no
# precision set) names bf16, fp32 names none.
for dtype, threads in (("", 3), ("fp32", 2)):
    zorvan._Zorvan3ASR17BMixin._funasr_model_cache.clear()
    e = zorvan.Zorvan3ASR17BOfflineASR(model=MODEL, dtype=dtype, ncpu=threads)
    e.load()
    m = e._funasr_model
    out[f"dtype {dtype!r}"] = [str(m._recogniser.model.dtype), m.dtype, torch.get_num_threads(),
                               m.device, [k for k in ("bf16", "fp16") if m.kwargs.get(k)]]
engine = e
station = read(HELDOUT + "/station.flac")
garden = read(HELDOUT + "/garden.flac")
rng = np.random.default_rng(7)
quietly = {
    "silence": np.zeros(48000, np.float32),
    "noise": (0.1 * rng.standard_normal(48000)).astype(np.float32),
    "loud noise": np.clip(0.5 * rng.standard_normal(48000), -1, 1).astype(np.float32),
}
for name, a in quietly.items():
    out[name] = [engine.transcribe(a, language="auto"),
                 engine.transcribe(a, language="en"),
                 engine._funasr_model.generate(input=a),
                 engine._funasr_model.model.inference(
                     data_in=a, key=["fallback"], language="", output_timestamp=True)[0]]
m = engine._funasr_model
rec = m.generate(input=station[:8 * 16000], output_timestamp=True)[0]
out["words"] = rec
out["fallback"] = m.model.inference(data_in=station[:8 * 16000], key=["fallback"],
                                    language="en", output_timestamp=False)
# Past one 30 s window: Whisper's own long-form decoding, with progress.
long = np.concatenate([garden, station])
seen = []
m.progress = lambda done, total: seen.append((round(done, 2), round(total, 2)))
rec = m.generate(input=long, language="auto", output_timestamp=True)[0]
m.progress = None
out["long"] = [len(long) / 16000, rec["text"], rec["language"], rec["timestamp"][-1],
               rec["sentence_info"][-1]["end"], seen]
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def toolkit_checks(demo_host):
    return checks_in_child(demo_host, TOOLKIT_CHECKS)


def test_toolkit_takes_precision_and_threads_as_torch_does(toolkit_checks):
    out, _ = toolkit_checks
    assert out["dtype ''"] == ["torch.bfloat16", "bfloat16", 3, "cpu", ["bf16"]]
    assert out["dtype 'fp32'"] == ["torch.float32", "float32", 2, "cpu", []]


@pytest.mark.parametrize("name", ["silence", "noise", "loud noise"])
def test_3s_of_silence_or_noise_give_no_words(toolkit_checks, name):
    engine_auto, engine_en, generated, inferred = toolkit_checks[0][name]
    empty = [{"text": "", "language": ""}]
    assert engine_auto == empty and engine_en == empty and generated == empty
    assert inferred == [{"text": "", "language": "", "key": "fallback"}]


def test_toolkit_records_give_language_words_and_sentences_in_ms(toolkit_checks):
    out, stderr = toolkit_checks
    rec = out["words"]
    assert rec["language"] == "en"
    words = words_of(rec["text"])
    assert [w for w in ("evening", "message", "passengers") if w not in words] == []
    stamps = rec["timestamp"]
    assert len(stamps) == len(rec["text"].split())
    assert all(isinstance(v, int) for s in stamps for v in s)
    # In order; a word's end may reach a little into the next word, as the
    # recogniser's alignment has it.
    assert all(a <= b for a, b in stamps)
    assert all(a1 <= a2 and b1 <= a2 + 300 for (a1, b1), (a2, _) in zip(stamps, stamps[1:]))
    assert 0 <= stamps[0][0] < 500 and stamps[-1][1] <= 8000
    sentences = rec["sentence_info"]
    assert sentences[0]["text"] == "Good evening." and sentences[0]["end"] < 2000
    assert " ".join(s["text"] for s in sentences) == rec["text"]
    assert sum(len(s["timestamp"]) for s in sentences) == len(stamps)
    assert all(s["start"] == s["timestamp"][0][0] and s["end"] == s["timestamp"][-1][1]
               for s in sentences)
    results, meta = out["fallback"]
    assert [set(r) for r in results] == [{"text", "language", "key"}]
    assert results[0]["key"] == "fallback" and "passengers" in words_of(results[0]["text"])
    # The transformers warnings of every call are silenced.
    assert "warn" not in stderr.lower(), stderr


def test_long_audio_goes_through_long_form_decoding_with_progress(toolkit_checks):
    duration, text, language, last_word, last_end, seen = toolkit_checks[0]["long"]
    assert duration > 30 and language == "en"
    words = words_of(text)
    assert "grandmother" in words[:10] and "journey" in words[-5:], text
    assert duration * 1000 - 1500 < last_word[1] <= duration * 1000
    assert last_end == last_word[1]
    dones = [d for d, _ in seen]
    assert dones == sorted(dones) and dones[0] == 0 and dones[-1] == round(duration, 2)
    assert len(set(dones)) >= 3 and all(t == round(duration, 2) for _, t in seen)


# ---- refusals: one line naming the file or model, status 2 ------------------

def _cut_flac(path):
    data, rate = sf.read(str(SAMPLE), dtype="float32")
    whole = path.with_suffix(".whole.flac")
    sf.write(str(whole), data[: 4 * rate], rate)
    raw = whole.read_bytes()
    path.write_bytes(raw[: len(raw) // 2])


@pytest.mark.parametrize(
    "name, make, got",
    [
        ("input.wav", lambda p: p.write_bytes(b"RIFF\x24\x00\x00\x00WAVEfmt "),
         EXPECTED + "{p}, a damaged or unsupported audio file "
         "(Error in WAV file. No 'data' chunk marker)"),
        ("input.flac", _cut_flac,
         EXPECTED + "{p}, a damaged audio file (flac decoder lost sync)"),
        ("input.ogg", lambda p: p.write_bytes(b"OggS" + bytes(200)),
         EXPECTED + "{p}, a damaged or unsupported audio file "
         "(File contains data in an unimplemented format)"),
        ("input.wav", lambda p: p.write_text("hello, this is text\n"),
         EXPECTED + "{p}, which is not audio"),
        ("input.wav", lambda p: p.write_bytes(b""), "run_demo: {p} is empty"),
        ("input.wav", lambda p: p.mkdir(), "run_demo: {p} is not a file"),
        ("input.wav", lambda p: None, "run_demo: no recording at {p}"),
    ],
    ids=["damaged-wav", "cut-flac", "junk-ogg", "text", "empty", "dir", "missing"],
)
def test_refused_recording_gets_one_line_naming_it_and_status_2(
    demo_host, tmp_path, name, make, got
):
    path = tmp_path / name
    make(path)
    proc = run_demo(demo_host, str(path), plot=tmp_path / "never.png", timeout=120)
    assert proc.returncode == 2, proc.stderr
    *before, line = proc.stderr.splitlines()
    assert line == got.format(p=path)
    # Before it at most the header and the model's notes (a cut-off file is
    # found only when it is read whole, after the model is loaded); no audio
    # work, no transcript.
    assert quiet("\n".join(before)) == [] and len(before) <= 3, proc.stderr
    assert proc.stdout == ""
    assert not (tmp_path / "never.png").exists()


def _not_a_model(tmp_path):
    # Named from the caller's folder (tmp_path), and said so.
    folder = tmp_path / "notamodel"
    folder.mkdir()
    (folder / "readme.txt").write_text("no model here\n")
    return "notamodel", "run_demo: model folder notamodel holds no model (no config.json)"


def _other_model(tmp_path):
    folder = tmp_path / "ctc"
    folder.mkdir()
    (folder / "config.json").write_text('{"model_type": "wav2vec2"}')
    return str(folder), (f"run_demo: model folder {folder} holds a wav2vec2 model, "
                         "not a Whisper speech model")


def _hub_other_model(tmp_path):
    name = "facebook/wav2vec2-base-960h"
    return name, f"run_demo: model {name} is a wav2vec2 model, not a Whisper speech model"


def _unknown_name(tmp_path):
    name = "openai/whisper-no-such-model"
    return name, re.compile(rf"run_demo: model {name}: the hub has no such model( \(\d+\))?")


def _no_hub(tmp_path):
    # Offline, a name with no local copy cannot be had.
    name = "openai/whisper-large-v3"
    return name, (f"run_demo: model {name}: the hub cannot be reached "
                  "(OfflineModeIsEnabled) and there is no local copy")


@pytest.mark.parametrize(
    "make, env",
    [(_not_a_model, {}), (_other_model, {}), (_hub_other_model, {}), (_unknown_name, {}),
     (_no_hub, {"HF_HUB_OFFLINE": "1"})],
    ids=["folder-without-model", "folder-not-whisper", "hub-not-whisper", "unknown-name",
         "no-hub"],
)
def test_model_that_cannot_be_had_is_refused_before_any_audio_is_read(
    demo_host, tmp_path, make, env
):
    model, said = make(tmp_path)
    proc = run_demo(demo_host, str(SAMPLE), "--model", model, env={**demo_env(), **env},
                    timeout=120, cwd=tmp_path)
    assert proc.returncode == 2, proc.stderr
    # Refused before the recording was read: only the header line before it.
    header, line = proc.stderr.splitlines()
    assert header == f"Zorvan3 ASR demo: {SAMPLE} (26.42 s)"
    assert said.fullmatch(line) if isinstance(said, re.Pattern) else line == said
    assert proc.stdout == ""


@pytest.mark.parametrize(
    "args, said",
    [
        (["--plot", "{t}/out.jpg"], "run_demo: cannot draw the picture as {t}/out.jpg: its "
         "extension says the format, .png, .svg or .pdf, and it has .jpg"),
        (["--plot", "{t}/out"], "run_demo: cannot draw the picture as {t}/out: its extension "
         "says the format, .png, .svg or .pdf, and it has no extension"),
        (["--plot", "{t}/nowhere/out.png"],
         "run_demo: cannot draw the picture as {t}/nowhere/out.png: there is no folder "
         "{t}/nowhere"),
        (["--plot", "{t}/file.txt/out.png"],
         "run_demo: cannot draw the picture as {t}/file.txt/out.png: {t}/file.txt is not a "
         "folder"),
        (["--plot", "{t}/dir.png"], "run_demo: cannot draw the picture as {t}/dir.png: it is a "
         "folder"),
        (["--model", "{t}/file.txt"], "run_demo: model {t}/file.txt is a file, not a model folder"),
        (["--model", "./no/such/folder"], "run_demo: model ./no/such/folder: no such folder"),
        (["--threads", "0"], "run_demo: --threads 0: at least 1"),
        (["--no-such-flag"], "run_demo: unrecognized arguments: --no-such-flag "
         "(--help lists the options)"),
    ],
    ids=["jpg", "no-ext", "no-folder", "under-a-file", "folder", "model-file",
         "model-no-folder", "threads", "bad-flag"],
)
def test_arguments_are_refused_at_once_before_any_set_up(tmp_path, args, said):
    (tmp_path / "file.txt").write_text("x")
    (tmp_path / "dir.png").mkdir()
    args = [a.format(t=tmp_path) for a in args]
    # demo.sh checks them before it sets anything up, with any Python.
    t = time.monotonic()
    proc = subprocess.run(["bash", str(DEMO_SH), str(SAMPLE), *args], cwd=tmp_path,
                          capture_output=True, text=True, timeout=60, env=demo_env())
    assert time.monotonic() - t < 10
    assert (proc.returncode, proc.stdout, proc.stderr) == (2, "", said.format(t=tmp_path) + "\n")


def test_help_comes_at_once_without_set_up(tmp_path):
    t = time.monotonic()
    proc = subprocess.run(["bash", str(DEMO_SH), "--help"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=60, env=demo_env())
    assert time.monotonic() - t < 10
    assert proc.returncode == 0 and proc.stderr == ""
    assert proc.stdout.startswith("usage: demo.sh [-h] [--model NAME_OR_FOLDER]")
    assert "[demo.sh]" not in proc.stdout and "--plot FILE" in proc.stdout
    # The live demo is found from the demo's own help.
    assert "bash scripts/demo.sh --serve" in proc.stdout
    # The live demo's own help comes the same way, with only what a user sets.
    proc = subprocess.run(["bash", str(DEMO_SH), "--serve", "--help"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=60, env=demo_env())
    assert proc.returncode == 0 and proc.stderr == ""
    assert proc.stdout.startswith("usage: demo.sh --serve [-h] [--address ADDRESS]")
    assert "--host" not in proc.stdout and "--check" not in proc.stdout
    # Only what a user sets: not the host folder demo.sh itself gives.
    assert "--host" not in proc.stdout and "--check" not in proc.stdout


# ---- paths from the caller's folder; two demos side by side -----------------

def test_two_demos_side_by_side_take_paths_from_the_callers_folder(tmp_path, station):
    # Two runs started together from a folder of their own, each naming its
    # recording and picture relative to it: both finish, each picture lands
    # where its run was told, and the two do not disturb each other's host.
    (tmp_path / "sub").mkdir()
    sf.write(str(tmp_path / "talk.wav"), station[: 4 * 16000], 16000)
    sf.write(str(tmp_path / "sub" / "talk.flac"), station[: 4 * 16000], 16000)
    runs = [
        (["talk.wav", "--plot", "one.svg"], "one.svg"),
        (["sub/talk.flac", "--plot", "sub/two.pdf"], "sub/two.pdf"),
    ]
    procs = [
        subprocess.Popen(["bash", str(DEMO_SH), "--model", MODEL, "--threads", "2", *args],
                         cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, env=demo_env())
        for args, _ in runs
    ]
    outs = [p.communicate(timeout=900) for p in procs]
    for (args, picture), p, (out, err) in zip(runs, procs, outs):
        assert p.returncode == 0, err
        said = notes(err)
        assert said[0] == f"Zorvan3 ASR demo: {args[0]} (4.00 s)"
        assert re.fullmatch(rf"Picture: {re.escape(picture)} \(2000x\d+\)", said[-1]), err
        assert err.endswith(said[-1] + "\n")
        head = (tmp_path / picture).read_bytes()[:5]
        assert head == (b"<?xml" if picture.endswith(".svg") else b"%PDF-")
        # The set-up's lines go to stderr too: stdout is the transcript.
        assert not_transcript(out) == [] and "evening" in out.lower()
    assert not (REPO / "one.svg").exists() and not (REPO / "sub").exists()


def tracked_copy(dest):
    """What git tracks of this checkout, copied into ``dest`` as a fresh
    clone has it, each file as the working tree has it (the change being
    tested, committed or not); nothing untracked: no venv, no build, no
    picture folder."""
    try:
        listed = subprocess.run(["git", "-C", str(REPO), "ls-files", "-z"], capture_output=True,
                                check=True, timeout=60).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        pytest.skip(f"not a git checkout, so no fresh clone of it to make ({e})")
    for name in filter(None, listed.decode().split("\0")):
        source = REPO / name
        if source.is_symlink() or source.is_file():
            (dest / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, dest / name, follow_symlinks=False)
    return dest


@pytest.mark.long("scripts/demo.sh with no arguments in a fresh clone: its set-up on this "
                  "venv, its build, whisper-base and the run, half a minute or more")
def test_readme_demo_command_passes_in_a_fresh_clone_from_another_folder(tmp_path):
    # The README's `bash scripts/demo.sh`, no arguments, in a fresh clone,
    # called from another folder. The clone sets up and builds as on a fresh
    # machine, but on the venv these tests run in (ZORVAN_VENV), so that its
    # model stack's several GB are not installed again: its pip steps find
    # everything its requirement files pin already there. The model is the
    # default, whisper-base, from whatever the hub's cache holds.
    if sys.prefix == sys.base_prefix:
        pytest.skip("the tests run in no venv that the clone could share")
    clone = tracked_copy(tmp_path / "clone")
    assert not (clone / "build").exists() and not (clone / ".venv").exists()
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    proc = subprocess.run(["bash", str(clone / "scripts" / "demo.sh")], cwd=elsewhere,
                          capture_output=True, text=True, timeout=900,
                          env={**demo_env(), "ZORVAN_VENV": sys.prefix})
    assert proc.returncode == 0, proc.stderr
    assert not (clone / ".venv").exists()
    # The whole sample through both engines; the transcript alone on stdout.
    assert not_transcript(proc.stdout) == [], proc.stdout
    stream, offline = sections(proc.stdout)
    assert len(stream) == 9 and offline[0][2] == "Good morning.", proc.stdout
    said = notes(proc.stderr)
    sample = clone / "demo" / "samples" / "speech.wav"
    assert said[0] == f"Zorvan3 ASR demo: {sample} (26.42 s)"
    assert said[1].startswith("Model openai/whisper-base: loaded in ")
    # The default picture, in a folder the demo made for it.
    m = re.fullmatch(r"Picture: (.*) \(2000x\d+\)", said[-1])
    assert m, proc.stderr
    picture = Path(m[1])
    assert picture.parent == clone / "build" / "pictures"
    assert re.fullmatch(r"speech\.wav-[0-9a-f]{6}\.png", picture.name)
    assert png_size(picture)[0] == 2000
    assert quiet(proc.stderr.split("[demo.sh] running the demo\n", 1)[1]) == [], proc.stderr


def test_model_from_a_folder_reaches_the_toolkit_as_its_local_copy(demo_host, tmp_path, station):
    # A folder holding a model (a copy of the hub's files, named from the
    # caller's folder): the demo host's lookup finds it, so the module hands
    # the toolkit model "Zorvan3ASR" with the folder as model_path. The
    # files are those the toolkit keeps of the model (fetched first if the
    # cache has none), which are not all of the hub's.
    proc = run_py(f"import funasr; print(funasr._hub_model({MODEL!r}, True))",
                  host=demo_host, timeout=300)
    assert proc.returncode == 0, proc.stderr
    shutil.copytree(proc.stdout.splitlines()[-1], tmp_path / "tiny")
    sf.write(str(tmp_path / "talk.wav"), station[: 4 * 16000], 16000)
    code = f"""
import os, models.zorvan3_asr_17b as zorvan
os.chdir({str(tmp_path)!r})
e = zorvan.Zorvan3ASR17BOfflineASR(model="tiny", dtype="fp32", ncpu=2)
e.load()
kw = e._funasr_model.kwargs
print(kw["model"], kw["model_path"], e._funasr_model.source)
"""
    proc = run_py(code, host=demo_host, timeout=300)
    assert proc.returncode == 0, proc.stderr
    folder = str(tmp_path / "tiny")
    assert proc.stdout.split() == ["Zorvan3ASR", folder, folder]
    proc = ran(run_demo(demo_host, "talk.wav", "--model", "tiny", cwd=tmp_path))
    assert notes(proc.stderr)[1].startswith("Model tiny: loaded in ")
    assert "evening" in proc.stdout.lower()


def test_default_pictures_of_same_named_recordings_do_not_collide(tmp_path):
    spec = importlib.util.spec_from_file_location("run_demo_module", RUN_DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    names = {module.default_picture(p) for p in
             (tmp_path / "talk.wav", tmp_path / "talk.mp3", tmp_path / "b" / "talk.wav")}
    assert len(names) == 3
    assert all(p.parent == REPO / "build" / "pictures" and p.suffix == ".png" for p in names)
    assert module.default_picture(tmp_path / "talk.wav") == module.default_picture(
        tmp_path / "x" / ".." / "talk.wav")


@pytest.mark.parametrize(
    "duration, want",
    [(26.42, ["0:03.00", "0:26.42"]), (754.2, [" 0:03.00", "12:34.20"]),
     (3725.5, ["0:00:03.00", "1:02:05.50"])],
)
def test_time_columns_line_up_to_hours(duration, want):
    spec = importlib.util.spec_from_file_location("run_demo_clock", RUN_DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    width = module.clock_width(duration)
    assert [module.clock(3.0, width), module.clock(duration, width)] == want
    times = [t for t in (0, 9.99, 59.99, 600, 3599.99, duration) if t <= duration]
    assert len({len(module.clock(t, width)) for t in times}) == 1


class _Stream:
    def __init__(self, tty):
        self.tty, self.text = tty, ""

    def isatty(self):
        return self.tty

    def write(self, text):
        self.text += text

    def flush(self):
        pass


def test_progress_is_a_bar_on_a_terminal_and_a_line_now_and_then_elsewhere(capsys):
    spec = importlib.util.spec_from_file_location("run_demo_progress", RUN_DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    tty = _Stream(True)
    bar = module.Progress("offline", 612.5, stream=tty)
    bar(306.25)
    bar.clear()
    assert tty.text == ("\r  offline [###############...............]  5:06.25 of 10:12.50"
                        "\r\033[K")
    log = _Stream(False)
    lines = module.Progress("offline", 612.5, stream=log)
    lines.EVERY_S = 0.0
    lines(0.0)
    lines(153.1)
    lines(612.5)  # the end is said by what follows, not by a progress line
    lines.clear()
    assert log.text == ("  ... offline: 0:00.00 of 10:12.50 (0 %)\n"
                        "  ... offline: 2:33.10 of 10:12.50 (25 %)\n")
    # Nothing of it in the transcript.
    assert capsys.readouterr().out == ""


# ---- the picture at any length ----------------------------------------------

def demo_module(name):
    """demo/NAME.py loaded on its own, as demo_NAME."""
    spec = importlib.util.spec_from_file_location(f"demo_{name}", REPO / "demo" / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def picture_module():
    return demo_module("picture")


def long_timeline(seconds_total):
    """A recording this long with a segment every 3 s and a sentence of
    varying length every few seconds, each with word times."""
    rng = np.random.default_rng(1)
    audio = (0.1 * rng.standard_normal(int(seconds_total * 16000))).astype(np.float32)
    segments = [(a, min(a + 3.0, seconds_total), f"segment {k} " + "word " * (k % 9),
                 a + 3.0 >= seconds_total)
                for k, a in enumerate(np.arange(0.0, seconds_total, 3.0))]
    sentences, t, k = [], 0.2, 0
    while t < seconds_total - 1:
        n = 3 + (k * 7) % 25
        words = [(t + 0.3 * i, t + 0.3 * i + 0.25) for i in range(n)]
        text = " ".join(f"w{k}x{i}" for i in range(n))
        sentences.append((words[0][0], min(words[-1][1], seconds_total), text, words))
        t += 0.3 * n + 0.4
        k += 1
    return audio, segments, sentences


def test_long_picture_is_wrapped_into_rows_and_pages_with_every_word(picture_module, tmp_path):
    audio, segments, sentences = long_timeline(11 * 60.0)
    pages = picture_module.draw(
        tmp_path / "long.png", fmt="png", audio=audio, rate=16000, segments=segments,
        sentences=sentences, title="long", rtf_stream=0.2, rtf_offline=0.1,
    )
    # 22 rows of 30 s, ten to a page: three pages, each as wide as a screen.
    assert [Path(p).name for p, _, _ in pages] == ["long.png", "long-2.png", "long-3.png"]
    for path, w, h in pages:
        assert png_size(path) == (w, h) and w == 2000 and h < 6000
    # No text is cut short: every word of every segment and sentence is on
    # some line of the layout.
    fitter = picture_module._Fitter()
    fragments = picture_module._fragments(sentences, 22)
    layout = picture_module._Layout(fitter, 660.0, segments, fragments)
    drawn = " ".join(" ".join(lines) for lines in layout.segment_text).split()
    assert drawn == " ".join(s[2] for s in segments).split()
    drawn = " ".join(" ".join(lines) for *_, lines, _ in layout.fragment_text).split()
    # Each text starts inside its row.
    assert all(r * 30 <= x < (r + 1) * 30 for r, _, _, _, _, x in layout.fragment_text)
    assert sorted(drawn) == sorted(" ".join(s[2] for s in sentences).split())
    assert "\u2026" not in " ".join(drawn)


@pytest.mark.parametrize("fmt, magic", [("svg", b"<?xml"), ("pdf", b"%PDF-")])
def test_picture_format_follows_the_extension(picture_module, tmp_path, fmt, magic):
    audio, segments, sentences = long_timeline(400.0)
    pages = picture_module.draw(
        tmp_path / f"p.{fmt}", fmt=fmt, audio=audio, rate=16000, segments=segments,
        sentences=sentences, title="t", rtf_stream=None, rtf_offline=None,
    )
    files = [Path(p) for p, _, _ in pages]
    # A PDF holds its pages; SVG pages go beside the first.
    assert [f.name for f in files] == (["p.pdf"] if fmt == "pdf" else ["p.svg", "p-2.svg"])
    assert all(f.read_bytes()[:5] == magic for f in files)
    if fmt == "pdf":
        assert len(re.findall(rb"/Type\s*/Page\b", files[0].read_bytes())) == 2
    assert sorted(os.listdir(tmp_path)) == sorted(f.name for f in files)
    # Written through a temporary file, yet with the permissions of any new
    # file of the user's, not the temporary file's owner-only ones.
    umask = os.umask(0)
    os.umask(umask)
    assert all(f.stat().st_mode & 0o777 == 0o666 & ~umask for f in files)


def test_empty_wav_is_accepted_and_drawn(demo_host, tmp_path):
    path = tmp_path / "empty.wav"
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
    png = tmp_path / "empty.png"
    proc = run_demo(demo_host, str(path), plot=png)
    assert proc.returncode == 0, proc.stderr
    assert "Traceback" not in proc.stdout
    assert "\nLanguage detected: none (no speech heard)\n" in proc.stdout
    assert png_size(png)[0] == 2000


# ---- the reader -------------------------------------------------------------

@pytest.fixture(scope="module")
def recording_module():
    """demo/recording.py, the demo's reader."""
    return demo_module("recording")


@pytest.mark.parametrize("channels", [2, 6])
def test_channels_are_mixed_down_to_their_mean(recording_module, tmp_path, channels):
    rng = np.random.default_rng(channels)
    data = rng.uniform(-0.5, 0.5, size=(1600, channels)).astype(np.float32)
    path = tmp_path / "multi.wav"
    sf.write(str(path), data, 16000, subtype="FLOAT")
    audio, _ = recording_module.read_recording(path)
    assert audio.dtype == np.float32 and audio.ndim == 1 and audio.flags.c_contiguous
    np.testing.assert_allclose(audio, data.mean(axis=1), rtol=0, atol=1e-7)


@pytest.mark.parametrize("rate", [8000, 22050, 44100, 48000])
def test_resampled_to_16k_keeping_pitch_and_length(recording_module, tmp_path, rate):
    # One second of a 1 kHz tone: still one second, still 1 kHz, at the
    # same level, after conversion.
    t = np.arange(rate) / rate
    path = tmp_path / "tone.wav"
    sf.write(str(path), (0.5 * np.sin(2 * np.pi * 1000 * t)).astype(np.float32), rate,
             subtype="FLOAT")
    audio, what = recording_module.read_recording(path)
    assert what.endswith(", resampled to 16 kHz")
    assert recording_module.probe_recording(path) == 1.0
    assert audio.dtype == np.float32 and len(audio) == 16000
    spectrum = np.abs(np.fft.rfft(audio[2000:14000]))
    assert np.argmax(spectrum) * 16000 / 12000 == pytest.approx(1000, abs=2)
    assert np.max(np.abs(audio[2000:14000])) == pytest.approx(0.5, abs=0.01)


def test_non_finite_samples_are_made_silent_or_full_scale(recording_module, tmp_path):
    path = tmp_path / "odd.wav"
    sf.write(str(path), np.array([0.25, np.nan, np.inf, -np.inf], np.float32), 16000,
             subtype="FLOAT")
    audio, _ = recording_module.read_recording(path)
    assert audio.tolist() == [0.25, 0.0, 1.0, -1.0]


# ---- long recordings, silence and noise, words as spoken, a crowded picture --

LONG_CHECKS = r"""
import gc, json, weakref, numpy as np, soundfile as sf, soxr, torch
import probe
import models.zorvan3_asr_17b as zorvan

def read(name):
    a, r = sf.read(name, dtype="float32")
    return soxr.resample(a, r, 16000, quality="HQ").astype(np.float32)

out = {}
offline = zorvan.Zorvan3ASR17BOfflineASR(model=MODEL, dtype="fp32", ncpu=2)
stream = zorvan.Zorvan3ASR17BStreamASR(model=MODEL, dtype="fp32", ncpu=2)
offline.load()
stream.load()
m = offline._funasr_model
recogniser = m._recogniser
garden, station = read(HELDOUT + "/garden.flac"), read(HELDOUT + "/station.flac")
rng = np.random.default_rng(11)

def silence(s):
    return np.zeros(int(s * 16000), np.float32)

def noise(s, level=0.1):
    return np.clip(level * rng.standard_normal(int(s * 16000)), -1, 1).astype(np.float32)

def streamed(audio):
    texts = []
    for off in range(0, len(audio), 16000):
        recs = stream.stream_generate(audio[off:off + 16000], is_final=off + 16000 >= len(audio),
                                      language="auto")
        probe.reset()
        texts += [r["text"] for r in recs if r["text"] or r.get("language")]
    return texts

# Nothing recognised on silence or noise of any length, by either engine.
# The streaming engine cuts 3 s segments whatever the length, so its
# noise is kept short: each segment costs a pass of the model.
quiet = {"silence 3 s": silence(3), "silence 40 s": silence(40),
         "silence 4 min": silence(240), "noise 3 s": noise(3), "noise 12 s": noise(12),
         "noise 40 s": noise(40), "loud noise 70 s": noise(70, 0.5)}
for name, a in quiet.items():
    out[name] = [offline.transcribe(a, language="auto"),
                 streamed(a) if len(a) <= 12 * 16000 or not a.any() else None]

# Speech after long silence, and speech followed by noise: the speech is
# kept, at its own time; nothing is invented in the silence or the noise.
spy_shapes, held, refs = [], [], []
generate = recogniser.model.generate

def spy(*args, **kwargs):
    # Whatever an earlier window's decoding made must be gone by the next.
    gc.collect()
    held.append(sum(r() is not None for r in refs))
    spy_shapes.append(int(kwargs["input_features"].shape[-1]))
    got = generate(*args, **kwargs)
    for seg in (got.get("segments") or [[]])[0] if isinstance(got, dict) else []:
        refs.append(weakref.ref(seg["tokens"]))
        for v in seg["result"].values():
            for t in (v if isinstance(v, (list, tuple)) else [v]):
                for u in (t if isinstance(t, tuple) else [t]):
                    if isinstance(u, torch.Tensor):
                        refs.append(weakref.ref(u))
    return got

recogniser.model.generate = spy
late = np.concatenate([silence(35), station[:8 * 16000]])
out["late speech"] = m.generate(input=late, output_timestamp=True)[0]
then_noise = np.concatenate([garden, station, noise(40)])
out["speech then noise"] = [m.generate(input=then_noise, output_timestamp=True)[0],
                            (len(garden) + len(station)) / 16]
recogniser.model.generate = generate
gc.collect()
out["windows"] = [spy_shapes, held, sum(r() is not None for r in refs), len(refs)]

# Words as spoken, from the tokenizer's pieces with times of their own.
tok = recogniser._tokenizer
said = " And Mr. Smith was ill-disposed at 7 o'clock, cold-hearted; Dr. Jones's dog (St. Bernard) barked."
ids = tok.encode(said, add_special_tokens=False)
ts = recogniser.model.generation_config.no_timestamps_token_id + 1
ids = [ts] + ids + [ts + 250]
times = list(np.linspace(0.0, 5.0, len(ids)))
out["pieces"] = len(tok.convert_ids_to_tokens(ids))
out["words"] = [w for w, _, _ in recogniser._words(ids, times, 60.0, 3600.0, "en",
                                                   recogniser.model.generation_config.eos_token_id)]
print(json.dumps(out))
"""


def checks_in_child(demo_host, script):
    """(the JSON of its last line, its stderr) of ``script`` run in the
    demo host with MODEL and HELDOUT set: one process, one model load."""
    code = f"MODEL = {MODEL!r}\nHELDOUT = {str(HELDOUT)!r}\n" + script
    proc = run_py(code, host=demo_host, timeout=600)
    assert proc.returncode == 0, proc.stderr
    import json

    return json.loads(proc.stdout.splitlines()[-1]), proc.stderr


@pytest.fixture(scope="module")
def long_checks(demo_host):
    return checks_in_child(demo_host, LONG_CHECKS)[0]


@pytest.mark.parametrize("name", ["silence 3 s", "silence 40 s", "silence 4 min", "noise 3 s",
                                  "noise 12 s", "noise 40 s", "loud noise 70 s"])
def test_silence_and_noise_of_any_length_give_no_words_in_either_engine(long_checks, name):
    transcribed, streamed = long_checks[name]
    assert transcribed == [{"text": "", "language": ""}]
    # None: long noise, not streamed (its segments are those of short noise).
    assert streamed in ([], None) and (streamed is not None or "noise" in name)


def consistent(rec):
    """A record's text, word times and sentences tell the same words."""
    words = rec["text"].split()
    assert len(rec["timestamp"]) == len(words)
    assert " ".join(s["text"] for s in rec["sentence_info"]) == rec["text"]
    assert [w for s in rec["sentence_info"] for w in s["timestamp"]] == rec["timestamp"]
    assert all(s["start"] == s["timestamp"][0][0] and s["end"] == s["timestamp"][-1][1]
               for s in rec["sentence_info"])
    return words


def test_speech_after_long_silence_keeps_its_words_at_their_time(long_checks):
    rec = long_checks["late speech"]
    words = consistent(rec)
    assert rec["language"] == "en"
    assert [w for w in ("evening", "message", "passengers") if w not in words_of(rec["text"])] == []
    # Nothing in the 35 s of silence; the first word starts with the speech,
    # not at the start of its window.
    assert rec["sentence_info"][0]["text"] == "Good evening."
    assert 34500 <= rec["timestamp"][0][0] < 36500, rec["timestamp"][:3]


def test_speech_then_noise_gives_the_speech_and_nothing_after_it(long_checks):
    rec, speech_ms = long_checks["speech then noise"]
    consistent(rec)
    words = words_of(rec["text"])
    assert words[:3] == ["every", "spring", "my"], rec["text"]
    assert words[-2:] == ["pleasant", "journey"], rec["text"]
    assert rec["timestamp"][-1][1] <= speech_ms


def test_long_recording_is_decoded_window_by_window_keeping_nothing_of_the_last(long_checks):
    # 43 s (silence, then speech) and 78 s (two windows of speech, then
    # noise): each window that is decoded is decoded on its own features,
    # of 30 s (3000 frames) at most, and whatever its decoding made is gone
    # before the next is decoded, so that memory does not grow with the
    # recording.
    shapes, held, left, made = long_checks["windows"]
    assert len(shapes) == 3 and set(shapes) == {3000}
    assert made > 0 and held == [0, 0, 0] and left == 0


def test_words_are_joined_as_spoken(long_checks):
    assert long_checks["pieces"] > 30  # the tokenizer splits them at punctuation
    assert long_checks["words"] == [
        "And", "Mr.", "Smith", "was", "ill-disposed", "at", "7", "o'clock,", "cold-hearted;",
        "Dr.", "Jones's", "dog", "(St.", "Bernard)", "barked.",
    ]


def test_sample_says_seven_o_clock_as_one_word(sample_run):
    _, offline = sections(sample_run[0].stdout)
    assert any("7 o'clock," in t for _, _, t in offline), offline


@pytest.fixture(scope="module")
def toolkit_module():
    """The demo's toolkit loaded on its own: its sentences need no model."""
    path = REPO / "demo" / "toolkit" / "funasr" / "__init__.py"
    spec = importlib.util.spec_from_file_location("demo_toolkit", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize(
    "said, want",
    [
        ("And Mr. Smith came. He sat.", ["And Mr. Smith came.", "He sat."]),
        ("Ask Mrs. Dale, Dr. Hill or Prof. Lee. Then go.",
         ["Ask Mrs. Dale, Dr. Hill or Prof. Lee.", "Then go."]),
        ("We met at St. Paul's (Rev. Green's church). Fine?", 
         ["We met at St. Paul's (Rev. Green's church).", "Fine?"]),
        ('He said "Stop." Then "Why?" she asked!', ['He said "Stop."', 'Then "Why?"', "she asked!"]),
        ("I saw Mr.", ["I saw Mr."]),
    ],
    ids=["mr", "several-titles", "saint-in-brackets", "quotes", "title-last"],
)
def test_a_title_does_not_end_a_sentence(toolkit_module, said, want):
    words = [(w, 0.3 * k, 0.3 * k + 0.25) for k, w in enumerate(said.split())]
    got = toolkit_module._sentences(words)
    assert [s["text"] for s in got] == want
    assert [w for s in got for w in s["timestamp"]] == [
        [round(1000 * a), round(1000 * b)] for _, a, b in words]


def test_a_pause_still_ends_a_sentence_after_a_title(toolkit_module):
    words = [("Ask", 0.0, 0.3), ("Mr.", 0.4, 0.7), ("Smith", 2.0, 2.4)]
    assert [s["text"] for s in toolkit_module._sentences(words)] == ["Ask Mr.", "Smith"]


def crowded_timeline(seconds_total):
    """Sentences that crowd every row: short ones packed close, a long one
    up to just before the row's end and a one-word one at its very edge,
    words wider than their time; segments of varying text and a short
    tail."""
    audio, segments, _ = long_timeline(seconds_total)
    sentences, t, k = [], 0.2, 0
    while t < seconds_total - 1:
        row0 = t // 30 * 30
        if t - row0 > 22:
            end = min(row0 + 29.5, seconds_total)
            n = max(int((end - t) / 0.3), 1)
            words = [(t + 0.3 * i, t + 0.3 * i + 0.25) for i in range(n)]
            sentences.append((t, words[-1][1], " ".join(f"long{k}x{i}" for i in range(n)), words))
            if row0 + 29.9 < seconds_total:
                sentences.append((row0 + 29.6, row0 + 29.9, "Yes.", [(row0 + 29.6, row0 + 29.9)]))
            t, k = row0 + 30.2, k + 1
            continue
        n = 3 + (k * 7) % 25
        words = [(t + 0.3 * i, t + 0.3 * i + 0.25) for i in range(n)]
        text = " ".join("internationalisations" if i == 1 and k % 5 == 0 else f"w{k}x{i}"
                        for i in range(n))
        sentences.append((t, min(words[-1][1], seconds_total), text, words))
        t, k = t + 0.3 * n + (0.05 if k % 3 else 0.4), k + 1
    return audio, segments, sentences


def drawn_texts(fig):
    """(text, box in pixels) of every text the renderer draws on ``fig``."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.text import Text

    drawn, draw = [], Text.draw

    def record(self, renderer):
        draw(self, renderer)
        if self.get_visible() and self.get_text().strip():
            drawn.append((self.get_text(), self.get_window_extent(renderer)))

    Text.draw = record
    try:
        FigureCanvasAgg(fig).draw()
    finally:
        Text.draw = draw
    return drawn


def test_picture_draws_no_text_over_another(picture_module):
    total = 125.0
    audio, segments, sentences = crowded_timeline(total)
    layout = picture_module._Layout(picture_module._Fitter(), total, segments,
                                    picture_module._fragments(sentences, picture_module._rows(total)))
    (first, n, height), = layout.pages()
    fig = picture_module._page(layout, first, n, height, page=0, pages=1, audio=audio, rate=16000,
                               peak=0.5, segments=segments, title="crowded", rtf_line="rtf")
    texts = drawn_texts(fig)
    said = " ".join(t for t, _ in texts)
    assert all(s[2].split()[-1] in said for s in sentences)  # every sentence is drawn
    boxes = np.array([[b.x0, b.y0, b.x1, b.y1] for _, b in texts])
    x0, y0, x1, y1 = (boxes[:, i][:, None] for i in range(4))
    # Half a pixel of anti-aliasing is not drawing over.
    meet = (x0 < x1.T - 0.5) & (x0.T < x1 - 0.5) & (y0 < y1.T - 0.5) & (y0.T < y1 - 0.5)
    np.fill_diagonal(meet, False)
    pairs = [(texts[i][0][:20], texts[j][0][:20]) for i, j in zip(*np.nonzero(np.triu(meet)))]
    assert pairs == []
    assert boxes[:, 0].min() >= 0 and boxes[:, 2].max() <= picture_module.WIDTH_PX


def test_long_recording_is_read_in_blocks_as_if_whole(recording_module, tmp_path):
    # Longer than a block of the reader, stereo at 44.1 kHz: the same
    # samples as mixing down and resampling it all at once.
    rng = np.random.default_rng(5)
    data = rng.uniform(-0.5, 0.5, size=(3 * 44100 + 11, 2)).astype(np.float32)
    path = tmp_path / "long.wav"
    sf.write(str(path), data, 44100, subtype="FLOAT")
    audio, _ = recording_module.read_recording(path)
    whole = soxr.resample(data.mean(axis=1, dtype=np.float32), 44100, 16000, quality="HQ")
    assert audio.dtype == np.float32 and len(audio) == len(whole)
    np.testing.assert_allclose(audio, whole, rtol=0, atol=1e-6)
