#!/usr/bin/env python3
"""Fuzz target: the streaming engine. The bytes become an engine (segment
length) and a sequence of operations: chunks of several lengths, dtypes and
shapes (empty ones too) with ``is_final`` flags, resets, whole-utterance
calls between chunks, direct segment extractions, and toolkit calls that
fail. After every operation the engine is checked against a plain model of
the buffer: every sample reaches the toolkit exactly once and in order, the
count equals what the buffer holds, nothing is left after a final call."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import grammar as g  # noqa: E402
from grammar import Bytes, OracleMismatch  # noqa: E402
import oracle  # noqa: E402

sys.path.insert(0, g.host_path())
import numpy as np  # noqa: E402
import probe  # noqa: E402
import models.zorvan3_asr_17b as mod  # noqa: E402

# The host's log lines are recorded, not printed (warnings would flood the log).
probe.hooks["log"] = lambda level, text: None

Stream = mod.Zorvan3ASR17BStreamASR
SEGMENTS = (1, 2, 3, 5, 7, 8, 16, 33, 64, 100)
DTYPES = (np.float32, np.float64, np.int16, np.int32, np.float32)
LANGS = ("zh", "", "en")


NESTED = np.arange(1 << 20, (1 << 20) + 300, dtype=np.float32)


class Toolkit:
    """The generate hook: records what it is handed; on the calls the script
    names it fails, or calls back into the engine while the engine waits on
    it (a reset, or a chunk fed to stream_generate)."""

    def __init__(self, script, engine, nested):
        self.script = script
        self.engine = engine
        self.nested = nested
        self.calls = 0
        self.got = []

    def __call__(self, model, **kw):
        audio = kw["input"]
        self.got.append((np.array(audio, copy=True), kw.get("language")))
        self.calls += 1
        n = self.calls
        act = self.script.get(n)
        if act == "fail":
            raise g.HostileError(None)
        if act == "reset":
            self.engine.reset()
        elif act == "feed":
            self.engine.stream_generate(self.nested)
        return [{"text": f"s{n}", "language": kw.get("language", "")}] * (n % 3 != 0)


class ModelToolkit:
    """The same script run against the buffer model."""

    def __init__(self, script, model, nested, expected):
        self.script = script
        self.model = model
        self.nested = nested
        self.expected = expected
        self.calls = 0

    def call(self, audio, lang, made):
        self.expected.append((audio, lang))
        self.calls += 1
        n = self.calls
        made.append(n)
        act = self.script.get(n)
        if act == "fail":
            raise g.HostileError(None)
        if act == "reset":
            self.model.buf = np.zeros(0, np.float32)
            self.model.total = 0
        elif act == "feed":
            inner = []
            self.model.feed(self.nested, False, lambda a: self.call(a, "zh", inner))


def chunk(b, counter, seg):
    dt = b.choose(DTYPES)
    # Lengths around the segment's: a few cuts per chunk at most, so the
    # executions go to buffer states rather than to the same cut repeated.
    n = b.choose((0, 0, 1, 2, 3, max(seg - 1, 0), seg, seg + 1, 2 * seg + 1, 3 * seg, 5, 13, 40))
    values = np.arange(counter, counter + n)
    if np.issubdtype(dt, np.integer):
        values = values % 30000
        raw = values.astype(dt)
        norm = (raw / 32768.0).astype(np.float32)
    else:
        raw = values.astype(dt)
        norm = raw.astype(np.float32)
    if n and n % 2 == 0 and b.pick(4) == 0:
        raw = raw.reshape(2, n // 2)
    return raw, norm


def check_buffer(eng, model, where):
    chunks = eng.audio_buffer
    if type(chunks) is not list:
        raise OracleMismatch(f"{where}: audio_buffer is {type(chunks).__name__}")
    if any(len(c) == 0 for c in chunks):
        raise OracleMismatch(f"{where}: an empty chunk is buffered")
    held = np.concatenate(chunks) if chunks else np.zeros(0, np.float32)
    if not np.array_equal(held, model.buf):
        raise OracleMismatch(f"{where}: buffer holds {held!r}, model {model.buf!r}")
    if eng._buffer_total != model.total:
        raise OracleMismatch(f"{where}: _buffer_total {eng._buffer_total}, model {model.total}")


# The buffer as the reference engine keeps it, run through the same calls.
Model = oracle.StreamModel


def check_one(data):
    b = Bytes(data)
    seg = b.choose(SEGMENTS)
    script = {}
    for _ in range(b.pick(4)):
        script[1 + b.pick(40)] = b.choose(("fail", "fail", "reset", "feed"))
    eng = Stream(streaming_segment_sec=seg / 16000)
    seg = oracle.segment_samples(seg / 16000)
    if eng.streaming_segment_samples != seg:
        raise OracleMismatch(f"segment length {eng.streaming_segment_samples}, want {seg}")
    nested = NESTED[:seg + 1 + b.pick(seg + 1)]
    toolkit = Toolkit(script, eng, nested)
    probe.hooks["generate"] = toolkit
    model = Model(seg)
    expected = []        # what the toolkit must have been handed, in order
    mtk = ModelToolkit(script, model, nested, expected)
    counter = 0
    for step in range(b.pick(16) + 1):
        op = b.pick(16)
        if op < 11:
            raw, norm = chunk(b, counter, seg)
            counter += norm.size
            is_final = b.choose((False, False, True, None, 0, 1, [], [0]))
            lang = b.choose(LANGS)
            want_lang = lang or eng.language
            records = []
            want_err = False
            try:
                model.feed(norm, bool(is_final), lambda a: mtk.call(a, want_lang or None, records))
            except g.HostileError:
                want_err = True
            try:
                out = eng.stream_generate(raw, is_final, language=lang)
                got_err = False
            except g.HostileError:
                got_err = True
                out = None
            if got_err != want_err:
                raise OracleMismatch(f"step {step}: raised {got_err}, model says {want_err}")
            if not got_err:
                want_out = [{"text": f"s{n}", "language": want_lang} for n in records if n % 3 != 0]
                if out != want_out:
                    raise OracleMismatch(f"step {step}: records {out}, want {want_out}")
                reentered = any(script.get(n) in ("reset", "feed") for n in records)
                if is_final and not reentered and eng.audio_buffer != []:
                    raise OracleMismatch(f"step {step}: left after a final call")
        elif op == 11:
            eng.reset()
            model.buf = np.zeros(0, np.float32)
            model.total = 0
        elif op == 12:
            before = (list(eng.audio_buffer), eng._buffer_total)
            calls = toolkit.calls
            try:
                eng.transcribe(np.zeros(3, np.float32), "zh")
            except g.HostileError:
                pass
            try:
                mtk.call(np.zeros(3, np.float32), "zh", [])
            except g.HostileError:
                pass
            if script.get(calls + 1) in ("reset", "feed"):
                pass   # the toolkit itself changed the buffer
            elif toolkit.calls != calls + 1:
                raise OracleMismatch("transcribe did not call the toolkit once")
            elif before[1] != eng._buffer_total or any(x is not y for x, y in zip(before[0], eng.audio_buffer)):
                raise OracleMismatch("transcribe changed the stream buffer")
        elif op == 13:
            n = b.pick(2 * seg + 2)
            want = model.extract(n)
            got, rest = eng._extract_segment(n)
            if rest is not eng.audio_buffer:
                raise OracleMismatch("_extract_segment returned another list than the buffer")
            if got.dtype != np.float32 or not np.array_equal(got, want):
                raise OracleMismatch(f"_extract_segment({n}) gave {got!r}, want {want!r}")
        elif op == 14:
            # A refused call changes nothing.
            flag = g.HBool(True, [1])
            flag.armed = True
            try:
                eng.stream_generate(np.zeros(2, np.float32), flag, "zh")
            except g.HostileError:
                pass
            else:
                raise OracleMismatch("is_final's __bool__ raised, the call did not")
        else:
            try:
                eng.stream_generate(np.zeros(2, np.float32), language=None)
            except TypeError:
                pass
            else:
                raise OracleMismatch("language None accepted")
        g.arm()
        check_buffer(eng, model, f"step {step} op {op}")
    got = toolkit.got
    if len(got) != len(expected):
        raise OracleMismatch(f"toolkit called {len(got)} times, model {len(expected)}")
    for i, ((a, la), (e, le)) in enumerate(zip(got, expected)):
        if a.dtype != np.float32 or not np.array_equal(a, e) or la != le:
            raise OracleMismatch(f"toolkit call {i}: got {a!r} ({la!r}), want {e!r} ({le!r})")
    probe.events.clear()


def cleanup():
    probe.events.clear()



if __name__ == "__main__":
    g.fuzz(check_one, cleanup, every=500)
