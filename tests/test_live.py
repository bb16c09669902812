"""The live demo server (demo/live) on whisper-tiny: its wire protocol
spoken by a plain WebSocket client, with every bad input refused on its own
connection while a stream beside it goes on; uploads; many real-time
streams at once; and the page itself in headless Chromium, with a held-out
recording as its microphone.

Gated as the demo's tests are (the 3.12 stage sets ZORVAN_DEMO_TESTS=1),
and run in their worker: one server, one model load, for the whole file."""

import json
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf
import soxr
import test_demo
from test_demo import HELDOUT, MODEL, demo_env, demo_host  # noqa: F401

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "demo" / "live"))
sys.path.insert(0, str(REPO / "demo"))
import protocol as P  # noqa: E402
from measure import edits  # noqa: E402

SERVER = REPO / "demo" / "live" / "server.py"
MAX_STREAMS = 17  # the load test's 16 and one

# Gated and grouped as the demo's tests: the same marks.
pytestmark = test_demo.pytestmark


def heldout(name):
    """A held-out recording at 16 kHz, and its words."""
    data, rate = sf.read(str(HELDOUT / f"{name}.flac"), dtype="float32")
    return soxr.resample(data, rate, 16000, quality="HQ"), (HELDOUT / f"{name}.txt").read_text()


@pytest.fixture(scope="module")
def normalise():
    # The recogniser's English normaliser, as the README's word error rates
    # are counted.
    from transformers import WhisperTokenizer

    return WhisperTokenizer.from_pretrained(MODEL, local_files_only=True).normalize


def wer(normalise, ref, hyp):
    ref, hyp = normalise(ref).split(), normalise(hyp).split()
    return edits(ref, hyp) / len(ref)


# ---- the server -------------------------------------------------------------

class Server:
    def __init__(self, proc, port):
        self.proc, self.port = proc, port
        self.url = f"http://127.0.0.1:{port}/"
        self.ws_url = f"ws://127.0.0.1:{port}/live"

    def status(self):
        with urllib.request.urlopen(self.url + "status", timeout=10) as r:
            return json.load(r)

    def idle(self, timeout=10.0):
        """The status once every stream and upload is over and its engine freed."""
        until = time.monotonic() + timeout
        while True:
            now = self.status()
            if (now["streams"], now["uploads"], now["engines"]) == (0, 0, 0):
                return now
            if time.monotonic() > until:
                return now
            time.sleep(0.05)


def start_server(host, *args):
    proc = subprocess.Popen(
        [sys.executable, str(SERVER), "--host", str(host), "--model", MODEL, "--port", "0",
         *args],
        env=demo_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    lines = []
    until = time.monotonic() + 180
    while time.monotonic() < until:
        line = proc.stdout.readline()
        if not line:
            break
        lines.append(line)
        if m := re.fullmatch(r"Serving on http://127\.0\.0\.1:(\d+)/ \(Ctrl-C stops it\)\n", line):
            return Server(proc, int(m[1])), lines
    proc.kill()
    pytest.fail("the server did not start:\n" + "".join(lines) + proc.stderr.read(),
                pytrace=False)


@pytest.fixture(scope="module")
def server(demo_host):
    srv, lines = start_server(demo_host, "--max-streams", str(MAX_STREAMS))
    assert re.fullmatch(rf"Model {re.escape(MODEL)}: loaded in \d+\.\d\d s; (fp32|bf16), "
                        r"\d+ calls at once on \d+ threads each\n", lines[0]), lines
    yield srv
    # Ctrl-C stops it, at once and cleanly.
    srv.proc.send_signal(signal.SIGINT)
    out, err = srv.proc.communicate(timeout=30)
    assert srv.proc.returncode == 0, err
    assert out.endswith("Stopped.\n")
    assert "Traceback" not in err, err


def connect(server, **kw):
    from websockets.sync.client import connect as ws_connect

    ws = ws_connect(server.ws_url, open_timeout=30, max_size=None, legacy=True, **kw)
    ready = json.loads(ws.recv(timeout=30))
    assert ready["type"] == "ready", ready
    return ws, ready


def messages(ws, timeout=120):
    """Everything the server says until it closes: (messages, close code, reason)."""
    from websockets.exceptions import ConnectionClosed

    got = []
    try:
        while True:
            got.append(json.loads(ws.recv(timeout=timeout)))
    except ConnectionClosed as e:
        return got, e.rcvd.code if e.rcvd else None, e.rcvd.reason if e.rcvd else ""


def send_paced(ws, audio, t0=None, frame=P.FRAME_SAMPLES, start=0):
    """audio from sample ``start`` on, in frames, at the pace of a live
    source that began at t0."""
    t0 = time.perf_counter() - start / P.SAMPLE_RATE if t0 is None else t0
    for off in range(start, len(audio), frame):
        end = min(off + frame, len(audio))
        pause = t0 + end / P.SAMPLE_RATE - time.perf_counter()
        if pause > 0:
            time.sleep(pause)
        ws.send(P.pcm(audio[off:end]))
    return t0


def segments_in_order(got, duration):
    """The segment messages checked: every 3 s cut, in order, then the tail,
    then done."""
    segs = [m for m in got if m["type"] == "segment"]
    n_full = int(duration // 3)
    want = [(k, 3.0 * k, 3.0 * (k + 1), False) for k in range(n_full)]
    want.append((n_full, 3.0 * n_full, pytest.approx(duration, abs=1e-3), True))
    assert [(m["index"], m["start"], m["end"], m["tail"]) for m in segs] == want
    assert got[-1] == {"type": "done", "duration": pytest.approx(duration, abs=1e-3)}
    assert all(m["latency"] >= 0 for m in segs)
    return " ".join(m["text"] for m in segs)


# ---- bad input: refused on its own connection, the stream beside goes on ----

@pytest.fixture(scope="module")
def station():
    return heldout("station")


def _text(ws):
    ws.send("hello")


def _other_message(ws):
    ws.send(json.dumps({"type": "start", "sample_rate": 16000}))


def _odd(ws):
    ws.send(b"\x00\x01\x02")


def _empty(ws):
    ws.send(b"")


def _big(ws):
    ws.send(bytes(P.MAX_FRAME_BYTES + 2))


def _huge(ws):
    # Past what the WebSocket layer itself reads: refused there, still on
    # this connection alone.
    ws.send(bytes(1 << 20))


def _too_fast(ws):
    # A file sent at once, a second at a time.
    for _ in range(4):
        ws.send(bytes(P.MAX_FRAME_BYTES))


def _gone_mid_segment(ws):
    # Three seconds at the pace of speech, so that a segment is being
    # transcribed, then the socket closes without stop.
    send_paced(ws, np.full(3 * P.SAMPLE_RATE, 0.01, np.float32))
    ws.close()


def _gone(ws):
    ws.send(P.pcm(np.zeros(4000, np.float32)))
    ws.socket.close()  # no close frame: the client has vanished


BAD = [
    pytest.param(_text, P.CLOSE_NOT_AUDIO, P.not_audio_text("hello"), id="text-frame"),
    pytest.param(_other_message, P.CLOSE_NOT_AUDIO,
                 P.not_audio_text(json.dumps({"type": "start", "sample_rate": 16000})),
                 id="other-message"),
    pytest.param(_odd, P.CLOSE_NOT_AUDIO, P.odd_frame(3), id="half-sample"),
    pytest.param(_empty, P.CLOSE_NOT_AUDIO, P.EMPTY_FRAME, id="empty-frame"),
    pytest.param(_big, P.CLOSE_TOO_BIG, P.big_frame(P.MAX_FRAME_BYTES + 2), id="frame-over-limit"),
    pytest.param(_huge, P.CLOSE_TOO_BIG, None, id="frame-past-websocket-limit"),
    pytest.param(_too_fast, P.CLOSE_POLICY,
                 re.compile(r"audio is arriving faster than real time: 3\.0 s of audio in "
                            r"0\.\d s, more than the bound of 2 s ahead"), id="faster-than-real-time"),
    pytest.param(_gone_mid_segment, None, None, id="client-gone-mid-segment"),
    pytest.param(_gone, None, None, id="client-vanished"),
]


@pytest.mark.parametrize("misbehave, code, said", BAD)
def test_bad_input_ends_its_own_connection_and_the_stream_beside_goes_on(
    server, station, normalise, misbehave, code, said
):
    audio, _ = station
    audio = audio[: int(3.5 * P.SAMPLE_RATE)]
    good, _ = connect(server)
    # The good stream is under way: its first 1.9 s sent (within the bound).
    t0 = time.perf_counter()
    for off in range(0, 19000, 1900):
        good.send(P.pcm(audio[off : off + 1900]))
    bad, _ = connect(server)
    misbehave(bad)
    if code is not None:
        got, closed, reason = messages(bad)
        assert closed == code
        if said is None:
            assert got == []
        else:
            assert len(got) == 1 and got[0]["type"] == "error", got
            text = got[0]["message"]
            assert said.fullmatch(text) if isinstance(said, re.Pattern) else text == said
            assert reason == text[:120]
    # The good stream goes on to its end, a second ahead of the clock
    # (within the bound), and has all of its text.
    send_paced(good, audio, t0=t0 - 1.0, start=19000)
    good.send(P.STOP)
    got, closed, _ = messages(good)
    assert closed == P.CLOSE_NORMAL
    text = segments_in_order(got, len(audio) / P.SAMPLE_RATE)
    assert "evening" in normalise(text) and "message" in normalise(text), text
    # Both engines freed, nothing left open.
    assert server.idle() == {"streams": 0, "uploads": 0, "engines": 0,
                             "max_streams": MAX_STREAMS}


def test_every_connection_after_the_first_finds_the_model_loaded(server):
    opened = [connect(server) for _ in range(3)]
    try:
        # The model was loaded before the server listened: each engine's
        # load is a cache hit, well under the model's own seconds.
        assert all(ready["load_s"] < 0.2 for _, ready in opened), [r for _, r in opened]
        assert opened[0][1] == {**P.bounds(), "type": "ready", "segment_s": 3.0,
                                "load_s": opened[0][1]["load_s"]}
        assert server.status()["engines"] == 3
    finally:
        for ws, _ in opened:
            ws.close()
    assert server.idle()["engines"] == 0


def test_a_stream_past_the_limit_is_turned_away_and_the_others_go_on(server, station):
    opened = [connect(server)[0] for _ in range(MAX_STREAMS)]
    try:
        from websockets.sync.client import connect as ws_connect

        extra = ws_connect(server.ws_url, open_timeout=30, legacy=True)
        got, closed, _ = messages(extra)
        assert (got, closed) == ([{"type": "error", "message": P.busy(MAX_STREAMS)}],
                                 P.CLOSE_BUSY)
        # One of those admitted still streams and stops as any other.
        audio = station[0][: 2 * P.SAMPLE_RATE]
        opened[0].send(P.pcm(audio[:16000]))
        opened[0].send(P.pcm(audio[16000:]))
        opened[0].send(P.STOP)
        got, closed, _ = messages(opened[0])
        assert closed == P.CLOSE_NORMAL
        segments_in_order(got, 2.0)
    finally:
        for ws in opened:
            ws.close()
    assert server.idle()["engines"] == 0


def test_stop_at_once_sends_an_empty_tail(server):
    ws, _ = connect(server)
    ws.send(P.STOP)
    got, closed, _ = messages(ws)
    assert closed == P.CLOSE_NORMAL
    assert got[-1] == {"type": "done", "duration": 0.0}
    assert all(m["type"] != "segment" or m["text"] == "" for m in got)


# ---- uploads ----------------------------------------------------------------

def post(server, body, name=None, headers=None):
    url = server.url + "transcribe" + (f"?name={name}" if name else "")
    req = urllib.request.Request(url, data=body, method="POST", headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=300) as r:
            return r.status, json.load(r)
    except urllib.error.HTTPError as e:
        return e.code, json.load(e)


def test_upload_comes_back_as_sentences_with_times(server, station, normalise, tmp_path):
    audio, words = station
    path = tmp_path / "station.flac"
    sf.write(str(path), audio, 16000)
    status, got = post(server, path.read_bytes(), name="station.flac")
    assert status == 200, got
    assert got["what"] == "16 kHz mono 16-bit FLAC, no resampling needed"
    assert got["language"] == "en"
    assert got["duration"] == pytest.approx(len(audio) / 16000, abs=1e-3)
    sentences = got["sentences"]
    assert len(sentences) >= 4
    assert all(s["start"] < s["end"] <= got["duration"] + 0.05 for s in sentences)
    assert all(a["end"] <= b["start"] + 0.05 for a, b in zip(sentences, sentences[1:]))
    assert wer(normalise, words, " ".join(s["text"] for s in sentences)) <= 0.10
    assert server.idle()["engines"] == 0


def _long_wav(tmp_path):
    # Five minutes and a second of silence, as small as a WAV can hold it.
    path = tmp_path / "long.wav"
    sf.write(str(path), np.zeros(int((P.MAX_UPLOAD_S + 1) * 8000), np.int16), 8000,
             subtype="PCM_U8")
    return path.read_bytes()


@pytest.mark.parametrize(
    "body, name, status, said",
    [
        (lambda t: b"just some notes\n", "notes.txt", 400,
         "expected an audio file ({kinds}), got notes.txt, which is not audio"),
        (lambda t: b"", "nothing.wav", 400,
         "expected an audio file ({kinds}), got nothing.wav, which is empty"),
        (_long_wav, "long.wav", 413, P.upload_too_long("long.wav", P.MAX_UPLOAD_S + 1)),
    ],
    ids=["not-audio", "empty", "too-long"],
)
def test_upload_that_is_not_taken_is_refused_with_a_reason(
    server, tmp_path, body, name, status, said
):
    from recording import accepted

    got = post(server, body(tmp_path), name=name)
    assert got == (status, {"error": said.format(kinds=accepted())})
    assert server.idle()["uploads"] == 0


def test_upload_over_the_size_limit_is_refused_before_it_is_read(server):
    # Only the head is sent: the answer comes without the body.
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
        n = P.MAX_UPLOAD_BYTES + 1
        s.sendall(f"POST /transcribe HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {n}\r\n"
                  "Content-Type: application/octet-stream\r\n\r\n".encode())
        s.sendall(b"RIFF")
        answer = b""
        while b"}" not in answer:
            part = s.recv(4096)
            if not part:
                break
            answer += part
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 413 ")
    assert json.loads(body) == {"error": P.upload_too_big(n)}
    assert server.idle()["uploads"] == 0


# ---- load: many real-time streams at once -----------------------------------

LOAD_STREAMS = 16


@pytest.mark.long("16 real-time streams at once, 17-21 s of speech each")
def test_many_real_time_streams_each_get_all_their_segments_in_order(server, normalise):
    recordings = [heldout(n) for n in ("garden", "station", "museum", "meeting")]
    results = [None] * LOAD_STREAMS

    def client(i):
        audio, _ = recordings[i % len(recordings)]
        ws, _ = connect(server)
        # Started a little apart, as users come; each at the pace of speech.
        time.sleep(0.05 * i)
        send_paced(ws, audio)
        ws.send(P.STOP)
        results[i] = messages(ws)

    threads = [threading.Thread(target=client, args=(i,)) for i in range(LOAD_STREAMS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=240)
    errors = []
    for i, result in enumerate(results):
        audio, words = recordings[i % len(recordings)]
        assert result is not None, f"client {i} did not finish"
        got, closed, _ = result
        assert closed == P.CLOSE_NORMAL, got[-1:]
        text = segments_in_order(got, len(audio) / P.SAMPLE_RATE)
        errors.append(wer(normalise, words, text))
    # Each stream has its own words, none of another's: 3 s cuts of the
    # formant voice (meeting) cost whisper-tiny some 28 %, the others far less.
    assert max(errors) <= 0.40, errors
    assert sum(errors) / len(errors) <= 0.15, errors
    assert server.idle()["engines"] == 0


# ---- the page, in a real browser --------------------------------------------

def chromium():
    """The browser and its driver, or why there are none (a failure in CI,
    where the test command installs them, a skip elsewhere)."""
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver")
    if browser and driver:
        return browser, driver
    why = ("headless Chromium and its driver are not installed (apt-get install chromium "
           "chromium-driver; scripts/test.sh does it as root)")
    if os.environ.get("CI") == "true":
        pytest.fail(why, pytrace=False)
    pytest.skip(why)


@pytest.fixture()
def page(server, tmp_path):
    """A function opening the page in headless Chromium with the given WAV
    file as its microphone."""
    browser, driver_path = chromium()
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    drivers = []

    def open_page(microphone):
        options = webdriver.ChromeOptions()
        options.binary_location = browser
        for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                     "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
                     f"--use-file-for-fake-audio-capture={microphone}",
                     "--autoplay-policy=no-user-gesture-required",
                     f"--user-data-dir={tmp_path / f'profile-{len(drivers)}'}"):
            options.add_argument(flag)
        d = webdriver.Chrome(options=options, service=Service(driver_path))
        drivers.append(d)
        d.get(server.url)
        return d

    yield open_page
    for d in drivers:
        d.quit()


def wait_for(driver, what, timeout=60):
    from selenium.webdriver.support.ui import WebDriverWait

    return WebDriverWait(driver, timeout, poll_frequency=0.1).until(lambda d: what(d))


def by_id(driver, name):
    from selenium.webdriver.common.by import By

    return driver.find_element(By.ID, name)


def listed(driver, list_id):
    """(start, end, text) of every line of a list on the page."""
    from selenium.webdriver.common.by import By

    rows = driver.find_elements(By.CSS_SELECTOR, f"#{list_id} li")
    return [(float(r.get_attribute("data-start")), float(r.get_attribute("data-end")),
             r.find_element(By.CLASS_NAME, "text").text) for r in rows]


@pytest.mark.long("headless Chromium records a held-out recording through the page")
def test_page_records_the_microphone_and_shows_its_words(server, page, tmp_path, normalise):
    audio, words = heldout("museum")
    duration = len(audio) / 16000
    # The fake microphone plays its file over and over: silence after the
    # speech keeps the words from coming round again before stop.
    mic = tmp_path / "microphone.wav"
    sf.write(str(mic), np.concatenate([audio, np.zeros(7 * 16000, np.float32)]), 16000)
    # Stopped after the speech and halfway into a segment, so that a tail is
    # left whatever the capture's start took: a stop at a cut leaves none.
    stop_after = 3.0 * math.ceil((duration + 0.5) / 3.0) + 1.5
    d = page(str(mic))
    by_id(d, "record").click()
    wait_for(d, lambda d: by_id(d, "live-status").text == "recording" or by_id(d, "live-error").text)
    assert by_id(d, "live-error").text == ""
    # The stop is timed from the start of the recording, not from the texts
    # (which come later on a busy machine, and would let the microphone run
    # on into its next round). A segment's text appears while it records,
    # before stop.
    stop_at = time.monotonic() + stop_after
    wait_for(d, lambda d: listed(d, "segments"), timeout=max(1.0, stop_at - time.monotonic()))
    time.sleep(max(0.0, stop_at - time.monotonic()))
    by_id(d, "stop").click()
    wait_for(d, lambda d: by_id(d, "live-status").text.startswith("done")
             or by_id(d, "live-error").text)
    assert by_id(d, "live-error").text == ""
    shown = listed(d, "segments")
    assert [(a, b) for a, b, _ in shown[:-1]] == [(3.0 * k, 3.0 * (k + 1))
                                                   for k in range(len(shown) - 1)]
    assert stop_after - 1.0 <= shown[-1][1] <= stop_after + 1.5, shown
    assert "tail" in d.find_elements("css selector", "#segments li")[-1].get_attribute("class")
    text = " ".join(t for _, _, t in shown if t != "(nothing recognised)")
    assert wer(normalise, words, text) <= 0.15, text
    assert server.idle()["engines"] == 0


@pytest.mark.long("headless Chromium uploads a held-out recording through the page")
def test_page_uploads_a_file_and_shows_its_sentences(server, page, tmp_path, normalise):
    d = page("/dev/null")
    by_id(d, "file-input").send_keys(str(HELDOUT / "garden.flac"))
    by_id(d, "upload").click()
    wait_for(d, lambda d: by_id(d, "file-status").text.startswith(("done", "refused", "failed")))
    assert by_id(d, "file-error").text == ""
    assert by_id(d, "file-status").text.startswith(
        "done: garden.flac, 0:21.34 (22.05 kHz mono 16-bit FLAC, resampled to 16 kHz), "
        "language en")
    shown = listed(d, "sentences")
    assert len(shown) >= 3 and all(a < b for a, b, _ in shown)
    words = (HELDOUT / "garden.txt").read_text()
    assert wer(normalise, words, " ".join(t for _, _, t in shown)) <= 0.10
    # A file that is not audio: the page shows the server's reason.
    notes = tmp_path / "notes.txt"
    notes.write_text("not a recording")
    by_id(d, "file-input").clear()
    by_id(d, "file-input").send_keys(str(notes))
    by_id(d, "upload").click()
    wait_for(d, lambda d: by_id(d, "file-status").text == "refused")
    assert by_id(d, "file-error").text.endswith("got notes.txt, which is not audio")
    assert listed(d, "sentences") == []
