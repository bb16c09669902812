"""The demo end to end: the bundled speech sample streamed through the
streaming engine and transcribed whole by the offline engine, on the demo's
recogniser-backed toolkit, and the input files the demo refuses."""

import math
import os
import re
import shutil
import struct
import subprocess
import sys
import wave
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
BUILD_DIR = Path(os.environ.get("ZORVAN_BUILD", REPO / "build"))
RUN_DEMO = REPO / "demo" / "run_demo.py"
SAMPLE = REPO / "demo" / "samples" / "speech.wav"
EXPECTED = "run_demo: expected a 16 kHz mono 16-bit PCM WAV file, got "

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


def run_demo(host, *args, timeout=300):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return subprocess.run(
        [sys.executable, str(RUN_DEMO), "--host", str(host), *args],
        env=env, capture_output=True, text=True, timeout=timeout,
    )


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


@pytest.fixture(scope="module")
def sample_run(demo_host):
    proc = run_demo(demo_host)
    if proc.returncode != 0:
        pytest.fail(f"demo failed with status {proc.returncode}\n--- stdout ---\n"
                    f"{proc.stdout}\n--- stderr ---\n{proc.stderr}", pytrace=False)
    return proc


def test_sample_streams_in_3s_segments_then_tail(sample_run):
    with wave.open(str(SAMPLE)) as w:
        duration = w.getnframes() / w.getframerate()
    stream, _ = sections(sample_run.stdout)
    n_full = int(duration // 3)
    want = [(3.0 * k, 3.0 * (k + 1)) for k in range(n_full)]
    want.append((3.0 * n_full, round(duration, 2)))
    assert n_full >= 5
    assert [(a, b) for a, b, _ in stream] == want
    assert stream[-1][2].endswith("(tail)")
    assert not any(t.endswith("(tail)") for _, _, t in stream[:-1])


def test_sample_is_recognised_by_both_engines(sample_run):
    stream, offline = sections(sample_run.stdout)
    streamed = " ".join(t for _, _, t in stream).split()
    whole = " ".join(t for _, _, t in offline).split()
    assert [w for w in WORDS if w not in streamed] == []
    assert [w for w in WORDS if w not in whole] == []
    # Sentence times come from the recogniser, in order and inside the file.
    assert len(offline) >= 3
    assert all(a < b for a, b, _ in offline)
    assert all(b1 <= a2 for (_, b1, _), (a2, _, _) in zip(offline, offline[1:]))


def test_sample_run_reports_sharing_and_rtf_without_log_noise(sample_run):
    out = sample_run.stdout
    assert "one toolkit model shared by both engines" in out
    assert re.search(r"^Real-time factor: streaming \d+\.\d\d \(\d+\.\d\d s\), "
                     r"offline \d+\.\d\d \(\d+\.\d\d s\) for \d+\.\d\d s of audio$", out, re.M)
    assert sample_run.stderr == ""


def test_empty_wav_is_accepted(demo_host, tmp_path):
    path = tmp_path / "empty.wav"
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
    proc = run_demo(demo_host, str(path))
    assert (proc.returncode, proc.stderr) == (0, "")
    assert "Traceback" not in proc.stdout


def _pcm_wav(path, rate, channels, width):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(b"\x00" * (rate // 10) * channels * width)


def _float_wav(path):
    # IEEE float samples (format 3), which the demo does not take.
    data = struct.pack("<1600f", *[math.sin(i / 10) * 0.5 for i in range(1600)])
    fmt = struct.pack("<HHIIHH", 3, 1, 16000, 64000, 4, 32)
    path.write_bytes(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE"
                     + b"fmt " + struct.pack("<I", len(fmt)) + fmt
                     + b"data" + struct.pack("<I", len(data)) + data)


@pytest.mark.parametrize(
    "make, got",
    [
        (lambda p: _pcm_wav(p, 8000, 1, 2), "8000 Hz"),
        (lambda p: _pcm_wav(p, 16000, 2, 2), "stereo"),
        (lambda p: _pcm_wav(p, 44100, 2, 2), "44100 Hz stereo"),
        (lambda p: _pcm_wav(p, 16000, 1, 1), "8-bit"),
        (lambda p: _pcm_wav(p, 48000, 6, 3), "48000 Hz 6 channels 24-bit"),
        (_float_wav, "a WAV file of float samples, not PCM"),
        (lambda p: p.write_bytes(b"RIFF\x24\x00\x00\x00WAVEfmt "),
         "a damaged WAV file (fmt chunk and/or data chunk missing)"),
        (lambda p: p.write_text("hello, this is text\n"), "{p}, which is not a WAV file"),
        (lambda p: p.mkdir(), "{p}, which is not a file"),
        (lambda p: None, "no file at {p}"),
    ],
    ids=["8kHz", "stereo", "44k-stereo", "8bit", "6ch", "float", "damaged", "text", "dir",
         "missing"],
)
def test_refused_input_gets_one_clear_line_and_status_2(demo_host, tmp_path, make, got):
    path = tmp_path / "input.wav"
    make(path)
    proc = run_demo(demo_host, str(path), timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (2, "", EXPECTED + got.format(p=path) + "\n")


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
