"""The demo end to end: the bundled speech sample streamed through the
streaming engine and transcribed whole by the offline engine, on the demo's
recogniser-backed toolkit; recordings of other rates, channel counts, sample
formats and containers, converted before they are streamed; the picture; and
the input files the demo refuses."""

import importlib.util
import os
import re
import shutil
import struct
import subprocess
import sys
import wave
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf
import soxr

REPO = Path(__file__).resolve().parent.parent
BUILD_DIR = Path(os.environ.get("ZORVAN_BUILD", REPO / "build"))
RUN_DEMO = REPO / "demo" / "run_demo.py"
SAMPLE = REPO / "demo" / "samples" / "speech.wav"
HAS_MP3 = "MP3" in sf.available_formats()
EXPECTED = ("run_demo: expected an audio file ("
            + ("WAV, FLAC, Ogg/Vorbis or MP3" if HAS_MP3 else "WAV, FLAC or Ogg/Vorbis")
            + "), got ")
# The sanitized run (scripts/sanitize.sh) preloads the ASan runtime into every
# child. There the demo draws no picture: the plotting library's own native
# code is no part of what that run checks, and its dynamically loaded
# thread-local storage now and then crashes the leak checker's scan at exit
# (the runtime of this compiler misreads it). The ordinary run checks the
# picture.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
# The picture of a recording up to half a minute long.
PICTURE_SIZE = (1600, 700)

# Words of the sample that the recogniser gets in both the whole file and the
# 3 s segments, none of them split by a segment boundary.
WORDS = (
    "morning weather store bread milk park river sister week "
    "dinner movie home tonight train help day"
).split()

SPAN = re.compile(r"^  +(\d+\.\d\d) - *(\d+\.\d\d) s  (.*)$")


@pytest.fixture(scope="module")
def demo_host(tmp_path_factory):
    """The test host with the demo's toolkit in place of the test toolkit."""
    try:
        import pocketsphinx  # noqa: F401
    except ImportError as e:
        pytest.fail(f"the demo's recogniser is not installed ({e}): "
                    "pip install -r requirements-test.txt", pytrace=False)
    host = tmp_path_factory.mktemp("demo-host")
    skip = shutil.ignore_patterns("__pycache__", "*.pyc")
    shutil.copytree(REPO / "standin", host, dirs_exist_ok=True, ignore=skip)
    shutil.rmtree(host / "funasr")
    shutil.copytree(REPO / "demo" / "toolkit" / "funasr", host / "funasr", ignore=skip)
    for so in (BUILD_DIR / "host" / "models").glob("zorvan3_asr_17b*.so"):
        shutil.copy2(so, host / "models")
    return host


def run_demo(host, *args, plot=None, timeout=300):
    """The demo on ``args``, drawing its picture into ``plot`` (none when
    not given, and none in the sanitized run)."""
    args = [*args, "--no-plot"] if plot is None or SANITIZED else [*args, "--plot", str(plot)]
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return subprocess.run(
        [sys.executable, str(RUN_DEMO), "--host", str(host), *args],
        env=env, capture_output=True, text=True, timeout=timeout,
    )


def ran(proc):
    if proc.returncode != 0:
        pytest.fail(f"demo failed with status {proc.returncode}\n--- stdout ---\n"
                    f"{proc.stdout}\n--- stderr ---\n{proc.stderr}", pytrace=False)
    return proc


def sections(stdout):
    """The span lines of the streaming part and of the offline part."""
    stream, offline, part = [], [], None
    for line in stdout.splitlines():
        if line.startswith("Streaming"):
            part = stream
        elif line.startswith("Offline"):
            part = offline
        elif part is not None and (m := SPAN.match(line)):
            part.append((float(m[1]), float(m[2]), m[3]))
    return stream, offline


def png_size(path):
    """(width, height) from a PNG file's header."""
    head = Path(path).read_bytes()[:24]
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", head
    return struct.unpack(">II", head[16:24])


def assert_picture(proc, path):
    if SANITIZED:
        assert not path.exists() and "\nPicture: " not in proc.stdout
        return
    assert png_size(path) == PICTURE_SIZE
    w, h = PICTURE_SIZE
    assert proc.stdout.endswith(f"\nPicture: {path} ({w}x{h})\n"), proc.stdout


@pytest.fixture(scope="module")
def sample_run(demo_host, tmp_path_factory):
    png = tmp_path_factory.mktemp("picture") / "sample.png"
    return ran(run_demo(demo_host, plot=png)), png


def test_sample_streams_in_3s_segments_then_tail(sample_run):
    with wave.open(str(SAMPLE)) as w:
        duration = w.getnframes() / w.getframerate()
    stream, _ = sections(sample_run[0].stdout)
    n_full = int(duration // 3)
    want = [(3.0 * k, 3.0 * (k + 1)) for k in range(n_full)]
    want.append((3.0 * n_full, round(duration, 2)))
    assert n_full >= 5
    assert [(a, b) for a, b, _ in stream] == want
    assert stream[-1][2].endswith("(tail)")
    assert not any(t.endswith("(tail)") for _, _, t in stream[:-1])


def test_sample_is_recognised_by_both_engines(sample_run):
    stream, offline = sections(sample_run[0].stdout)
    streamed = " ".join(t for _, _, t in stream).split()
    whole = " ".join(t for _, _, t in offline).split()
    assert [w for w in WORDS if w not in streamed] == []
    assert [w for w in WORDS if w not in whole] == []
    # Sentence times come from the recogniser, in order and inside the file.
    assert len(offline) >= 3
    assert all(a < b for a, b, _ in offline)
    assert all(b1 <= a2 for (_, b1, _), (a2, _, _) in zip(offline, offline[1:]))


def test_sample_run_reports_input_sharing_rtf_and_picture(sample_run):
    proc, png = sample_run
    out = proc.stdout
    assert out.splitlines()[:2] == [
        f"Zorvan3 ASR demo: {os.path.relpath(SAMPLE)} (26.42 s)",
        "16 kHz mono 16-bit WAV, no resampling needed",
    ]
    assert "one toolkit model shared by both engines" in out
    assert re.search(r"^Real-time factor: streaming \d+\.\d\d \(\d+\.\d\d s\), "
                     r"offline \d+\.\d\d \(\d+\.\d\d s\) for \d+\.\d\d s of audio$", out, re.M)
    assert_picture(proc, png)
    assert proc.stderr == ""


def test_empty_wav_is_accepted_and_drawn(demo_host, tmp_path):
    path = tmp_path / "empty.wav"
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
    png = tmp_path / "empty.png"
    proc = run_demo(demo_host, str(path), plot=png)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert "Traceback" not in proc.stdout
    assert_picture(proc, png)


# ---- recordings of every common kind ---------------------------------------

SECONDS = 4.0  # "good morning today the weather is warm": a cut and a tail
# Heard in every kind, the 8 kHz telephone band included.
HEARD = ("morning", "today")


@pytest.fixture(scope="module")
def speech():
    """The sample's first seconds as float32 at 16 kHz."""
    data, rate = sf.read(str(SAMPLE), dtype="float32")
    assert rate == 16000
    return data[: int(SECONDS * rate)]


def make_recording(path, speech, rate, channels, container, subtype):
    audio = speech if rate == 16000 else soxr.resample(speech, 16000, rate, quality="HQ")
    if channels > 1:
        # One voice at a different level on every channel, as from a pair
        # of microphones at different distances.
        audio = np.stack([audio * (1 - 0.2 * c) for c in range(channels)], axis=1)
    sf.write(str(path), audio, rate, format=container, subtype=subtype)


needs_mp3 = pytest.mark.skipif(
    not HAS_MP3, reason="the bundled libsndfile has no MP3 support"
)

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
def test_recording_is_converted_streamed_transcribed_and_drawn(
    demo_host, tmp_path, speech, rate, channels, container, subtype, what
):
    path = tmp_path / f"input.{container.lower()}"
    make_recording(path, speech, rate, channels, container, subtype)
    png = tmp_path / "picture.png"
    proc = ran(run_demo(demo_host, str(path), plot=png))
    head = proc.stdout.splitlines()
    m = re.fullmatch(rf"Zorvan3 ASR demo: {re.escape(str(path))} \((\d+\.\d\d) s\)", head[0])
    assert m, head[0]
    # Lossy coders pad the end by a frame or so.
    assert SECONDS <= float(m[1]) < SECONDS + 0.1
    assert head[1] == what
    stream, offline = sections(proc.stdout)
    assert [(a, b) for a, b, _ in stream] == [(0.0, 3.0), (3.0, float(m[1]))]
    for words in (stream[0][2], " ".join(t for _, _, t in offline)):
        assert [w for w in HEARD if w not in words.split()] == [], proc.stdout
    assert_picture(proc, png)
    assert proc.stderr == ""


@pytest.fixture(scope="module")
def recording_module():
    """demo/recording.py, the demo's reader, loaded on its own."""
    spec = importlib.util.spec_from_file_location("demo_recording", REPO / "demo" / "recording.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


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


# ---- refused ----------------------------------------------------------------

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
         "a damaged or unsupported audio file (Error in WAV file. No 'data' chunk marker)"),
        ("input.flac", _cut_flac, "a damaged audio file (flac decoder lost sync)"),
        ("input.ogg", lambda p: p.write_bytes(b"OggS" + bytes(200)),
         "a damaged or unsupported audio file (File contains data in an unimplemented format)"),
        ("input.wav", lambda p: p.write_text("hello, this is text\n"), "{p}, which is not audio"),
        ("input.wav", lambda p: p.write_bytes(b""), "{p}, which is empty"),
        ("input.wav", lambda p: p.mkdir(), "{p}, which is not a file"),
        ("input.wav", lambda p: None, "no file at {p}"),
    ],
    ids=["damaged-wav", "cut-flac", "junk-ogg", "text", "empty", "dir", "missing"],
)
def test_refused_input_gets_one_clear_line_and_status_2(demo_host, tmp_path, name, make, got):
    path = tmp_path / name
    make(path)
    proc = run_demo(demo_host, str(path), plot=tmp_path / "never.png", timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (2, "", EXPECTED + got.format(p=path) + "\n")
    assert not (tmp_path / "never.png").exists()


def test_toolkit_fallback_entry_gives_what_generate_gives(demo_host, run_py, assert_clean):
    # The module falls back to model.inference on short-audio errors; the
    # demo run never takes that path, so check its shape and text here.
    code = f"""
import wave, numpy as np
from funasr import AutoModel
with wave.open({str(SAMPLE)!r}) as w:
    a = np.frombuffer(w.readframes(4 * 16000), "<i2").astype(np.float32) / 32768
m = AutoModel(model="Zorvan/Zorvan3-ASR-1.7B", device="cpu")
gen = m.generate(input=a, language="en", output_timestamp=True)
res, meta = m.model.inference(data_in=a, key=["fallback"], language="en", output_timestamp=True)
assert type(gen) is list and type(res) is list and len(gen) == len(res) == 1, (gen, res)
assert res[0]["text"] == gen[0]["text"] and "morning" in gen[0]["text"], (gen, res)
assert res[0]["timestamp"] == gen[0]["timestamp"] and len(gen[0]["timestamp"]) == len(gen[0]["text"].split())
bare = m.generate(input=a)[0]
assert set(bare) == {{"text", "language"}} and bare["language"] == "en", bare
"""
    assert_clean(run_py(code, host=demo_host, timeout=120))
