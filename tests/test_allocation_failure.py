"""Allocation failure at every step of the main paths: construction, load on
a cache miss and a hit, offline transcription and its padding fallback, a
stream chunk that cuts a segment and the final call, result conversion and
clearing the cache.

Each operation runs again and again in a child interpreter, with
_testcapi.set_nomemory failing its k-th allocation for k = 0, 1, 2, ...
until it completes with nothing failing; some also with every allocation
from the k-th on failing. Each outcome must be success or an error (a
MemoryError as a rule; what else the interpreter's own machinery raises is
listed, not judged), never a crash and never a SystemError of the module's
making. Once the hooks are removed: the cache lock is free, the stream's
buffer and count agree, the objects passed in are back at their reference
counts, the objects of the attempt are gone, and at the end the module
works normally.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import HOST_DIR

_testcapi = pytest.importorskip("_testcapi", reason="this interpreter has no _testcapi")
if not hasattr(_testcapi, "set_nomemory"):
    pytest.skip("this interpreter's _testcapi has no set_nomemory", allow_module_level=True)

# Each operation makes some tens of allocations; a loop that runs past this
# has lost its end condition.
STEP_LIMIT = 1000

PRELUDE = r'''
import gc, json, re, sys, weakref
import numpy as np
import _testcapi
import probe

# The recorder would keep the arguments of every call alive across attempts.
probe.record = lambda *event: None
probe.hooks["log"] = lambda level, text: None

import funasr.auto_model as toolkit
import models.zorvan3_asr_17b as m

Mixin = m._Zorvan3ASR17BMixin
LOCK = Mixin._funasr_cache_lock
CACHE = Mixin._funasr_model_cache
MODEL = "Zorvan/Zorvan3-ASR-1.7B"


def mortal(s):
    return "".join([s[:1], s[1:]])


def counted(base):
    """A subclass of its own, whose live instances live() counts: one leaked
    reference to an instance keeps the count up. (A counter in __new__ and
    __del__ would miscount: an instance whose construction fails after the
    object exists is finalised all the same.)"""
    return type("Counted" + base.__name__, (base,), {})


Value = counted(object)
Stream = counted(m.Zorvan3ASR17BStreamASR)
Offline = counted(m.Zorvan3ASR17BOfflineASR)
Model = counted(toolkit.FakeToolkitModel)
probe.hooks["AutoModel"] = lambda **kw: Model(kw)
LIVE = (Value, Stream, Offline, Model)


def live():
    counts = dict.fromkeys(LIVE, 0)
    for obj in gc.get_objects():
        if type(obj) in counts:
            counts[type(obj)] += 1
    return list(counts.values())


def attempt(call, start, stop, set_nomemory=_testcapi.set_nomemory,
            remove=_testcapi.remove_mem_hooks):
    set_nomemory(start, stop)
    try:
        result = call()
    except BaseException as exc:
        remove()
        return None, exc
    remove()
    return result, None


# 3.12's own unwinding can lose the exception it propagates when the frame
# object it needs cannot be allocated (it clears the MemoryError and carries
# on), in plain Python code as well: the frame that sees the call fail, or the
# C caller of a Python function that returned so, then raises SystemError.
# Those are the interpreter's, told apart by where they were raised; one that
# names or comes out of the module's own code is a fault.
LOST_IN_FRAME = "error return without exception set"
LOST_IN_CALL = re.compile(r"<function (\S+) at 0x[0-9a-f]+> returned NULL without setting an exception")


def interpreters_own(exc):
    text = str(exc)
    if text == LOST_IN_FRAME:
        tb = exc.__traceback__
        while tb is not None and tb.tb_next is not None:
            tb = tb.tb_next
        return tb is not None and tb.tb_frame.f_code.co_filename != "<string>"
    found = LOST_IN_CALL.fullmatch(text)
    return bool(found) and "Zorvan3ASR17B" not in found.group(1)


def outcome(exc):
    """The kind of outcome ("ok", "MemoryError", or the type and text of
    another error), and whether a SystemError of the module's making is in
    the exception's chain."""
    if exc is None:
        return "ok", False
    chain, seen = [], exc
    while seen is not None and len(chain) < 10:
        chain.append(seen)
        seen = seen.__cause__ or seen.__context__
    system = [e for e in chain if isinstance(e, SystemError)]
    fault = any(not interpreters_own(e) for e in system)
    if isinstance(exc, MemoryError):
        return "MemoryError", fault
    if system and not fault:
        return "SystemError of the interpreter", fault
    try:
        return f"{type(exc).__name__}: {exc}"[:200], fault
    except BaseException:
        return type(exc).__name__, fault


def where_raised(exc):
    """The innermost Python line the exception passed, for the reports."""
    if exc is None:
        return "no exception"
    tb = exc.__traceback__
    while tb is not None and tb.tb_next is not None:
        tb = tb.tb_next
    if tb is None:
        return "raised at the call"
    code = tb.tb_frame.f_code
    return f"raised in {code.co_name} at {code.co_filename.rsplit('/', 1)[-1]}:{tb.tb_lineno}"


class Op:
    """One operation: setup() makes what an attempt needs (hooks off),
    run(s) is the attempt, check(s, result, kind) returns faults, watched
    lists objects whose reference counts must come back after each attempt,
    weak(s) the objects of the attempt that must be gone after it."""
    watched = ()

    def weak(self, s):
        return []

    def check(self, s, result, kind):
        return []

    def cleanup(self, s):
        pass


def buffer_faults(eng, allowed):
    total = sum(len(c) for c in eng.audio_buffer)
    faults = []
    if eng._buffer_total != total:
        faults.append(f"_buffer_total {eng._buffer_total} but the buffer holds {total}")
    if any(len(c) == 0 for c in eng.audio_buffer):
        faults.append("an empty chunk in the buffer")
    if total not in allowed:
        faults.append(f"{total} samples buffered, expected one of {sorted(allowed)}")
    return faults


class StreamCall(Op):
    """A stream_generate call on an engine with 12000 samples buffered and
    one-second (16000-sample) segments: a chunk of `chunk` samples, final or
    not. `done` is what stays buffered when the call succeeds, `between` what
    may stay after a failure (the count before the chunk, after it, after a
    cut)."""

    def __init__(self, lang, chunk, final, done, between):
        self.lang, self.chunk, self.final = lang, chunk, final
        self.done, self.between = done, between
        self.watched = (lang,) + tuple(CACHE.values())

    def setup(self):
        eng = Stream(streaming_segment_sec=1.0)
        eng.load()
        head = np.ones(12000, np.float32)
        eng.stream_generate(head)
        return eng, head, np.ones(self.chunk, np.float32)

    def weak(self, s):
        return list(s)

    def run(self, s):
        return s[0].stream_generate(s[2], self.final, self.lang)

    def check(self, s, result, kind):
        eng = s[0]
        # The chunk goes into the buffer before its length is added to the
        # count. When memory stays short from then on, neither the sum nor
        # the recount that should replace it can be made, and the count is
        # left as it was before the chunk: the audio is kept, and the next
        # cut recounts it. Only every allocation failing (self.rest) gets
        # there.
        if (kind == "MemoryError" and self.rest and eng._buffer_total == 12000
                and [len(c) for c in eng.audio_buffer] == [12000, self.chunk]):
            return []
        faults = buffer_faults(eng, {self.done} if kind == "ok" else self.between)
        if kind == "ok" and result != [{"text": "ok", "language": "en"}]:
            faults.append(f"records {result!r}")
        return faults


class Tally:
    """What the attempts of one operation found."""

    def __init__(self, op):
        self.op = op
        self.kinds, self.faults = {}, []
        self.refs = [sys.getrefcount(o) for o in op.watched]
        self.alive = live()

    def attempt(self, label, start, stop):
        """One attempt with the hooks on, then every check with them off;
        returns the outcome."""
        op = self.op
        op.rest = stop == 0
        s = op.setup()
        weak = [weakref.ref(o) for o in op.weak(s)]
        result, exc = attempt(lambda: op.run(s), start, stop)
        kind, system = outcome(exc)
        where = where_raised(exc)
        exc = None
        faults = []
        if system:
            faults.append("a SystemError of the module in the exception's chain")
        if LOCK.locked():
            faults.append("the cache lock held")
            LOCK.release()
        faults += op.check(s, result, kind)
        result = None
        op.cleanup(s)
        s = None
        gc.collect()
        alive = [w() for w in weak if w() is not None]
        if alive:
            held = [sorted({type(r).__name__ for r in gc.get_referrers(o)}) for o in alive]
            faults.append(f"{[type(o).__name__ for o in alive]} outlived the attempt "
                          f"(referrers {held})")
        alive = held = None
        refs = [sys.getrefcount(o) for o in op.watched]
        if refs != self.refs:
            moved = [(repr(o)[:50], a, b) for o, a, b in zip(op.watched, self.refs, refs) if a != b]
            faults.append(f"reference counts moved: {moved}")
            self.refs = refs
        now = live()
        if now != self.alive:
            faults.append(f"live instances of {[c.__name__ for c in LIVE]}: {self.alive} "
                          f"became {now}")
            self.alive = now
        self.faults += [f"{label}: {f}, after {kind} ({where})" for f in faults]
        return kind


def drive(op, mode, passes=2):
    """Fails allocation k (mode "one") or every allocation from k on
    ("rest") for k = 0, 1, ... until the operation completes with nothing
    failing: in mode "one" that is when it also completes with every
    allocation from k on failing. Twice over: the first pass meets the
    interpreter's caches cold, the second warm, and their allocations fall
    differently."""
    tally = Tally(op)
    steps = []
    for n in range(1, passes + 1):
        k = 0
        while True:
            if k == STEP_LIMIT:
                tally.faults.append(f"pass {n}: did not complete within {STEP_LIMIT} steps")
                break
            label = f"pass {n} step {k}"
            kind = tally.attempt(label, k, k + 1 if mode == "one" else 0)
            tally.kinds[kind] = tally.kinds.get(kind, 0) + 1
            if kind == "ok" and (mode == "rest" or tally.attempt(label + " on", k, 0) == "ok"):
                break
            k += 1
        steps.append(k)
    return {"steps": steps, "kinds": tally.kinds, "faults": tally.faults[:30]}


def works_normally():
    """A full stream and a transcription after all that."""
    probe.hooks.pop("generate", None)
    CACHE.clear()
    eng = m.Zorvan3ASR17BStreamASR()
    chunk = np.zeros(16000, np.float32)
    got = [eng.stream_generate(chunk) for _ in range(3)]
    got.append(eng.stream_generate(np.zeros(100, np.float32), True))
    got.append(m.Zorvan3ASR17BOfflineASR().transcribe(chunk, "en"))
    ok = {"text": "ok", "language": "zh"}
    assert got == [[], [], [ok], [ok], [{"text": "ok", "language": "en"}]], got
    assert eng.audio_buffer == [] and eng._buffer_total == 0
    assert len(CACHE) == 1 and not LOCK.locked()
    return True
'''

OPS = {
    "construct stream": r'''
class Construct(Op):
    lang, device = mortal("en"), mortal("cpu")
    watched = (lang, device)

    def setup(self):
        return {"language": self.lang, "device": self.device}

    def run(self, kw):
        return Stream(streaming_segment_sec=1.0, **kw)

    def check(self, kw, eng, kind):
        if kind == "ok" and (eng.audio_buffer != [] or eng._buffer_total != 0
                             or eng.streaming_segment_samples != 16000):
            return ["a constructed engine in a wrong state"]
        return []

op = Construct()
''',
    "construct offline": r'''
class Construct(Op):
    lang, device = mortal("en"), mortal("cpu")
    watched = (lang, device)

    def setup(self):
        return {"language": self.lang, "device": self.device}

    def run(self, kw):
        return Offline(max_new_tokens=100, **kw)

    def check(self, kw, eng, kind):
        if kind == "ok" and (eng.max_new_tokens != 100 or eng.language != "en"):
            return ["a constructed engine in a wrong state"]
        return []

op = Construct()
''',
    # AutoModel builds: the cache is empty at every attempt.
    "load miss": r'''
class LoadMiss(Op):
    def setup(self):
        CACHE.clear()
        return Stream()

    def run(self, eng):
        return eng.load()

    def check(self, eng, result, kind):
        faults = []
        if len(CACHE) > 1 or any(type(v) is not Model for v in CACHE.values()):
            faults.append(f"cache holds {CACHE!r}")
        model = getattr(eng, "_funasr_model", None)
        if kind == "ok" and (model is None or list(CACHE.values()) != [model]):
            faults.append("loaded engine without its cached model")
        return faults

    def cleanup(self, eng):
        CACHE.clear()

op = LoadMiss()
''',
    "load hit": r'''
CACHE.clear()
Stream().load()
cached = dict(CACHE)

class LoadHit(Op):
    watched = tuple(cached.values()) + (CACHE,)

    def setup(self):
        return Stream()

    def run(self, eng):
        return eng.load()

    def check(self, eng, result, kind):
        faults = []
        if CACHE != cached or any(CACHE[k] is not v for k, v in cached.items()):
            faults.append(f"cache changed to {CACHE!r}")
        if kind == "ok" and eng._funasr_model is not next(iter(cached.values())):
            faults.append("loaded engine without the cached model")
        return faults

op = LoadHit()
''',
    "offline transcribe": r'''
CACHE.clear()
leaves = [Value() for _ in range(4)]
RESULTS = [{"text": leaves[0], "language": leaves[1],
            "sentence_info": [{"text": leaves[2], "start": 1, "end": 2}],
            "timestamp": [leaves[3]]}]
probe.hooks["generate"] = lambda model, **kw: RESULTS
EXPECTED = [{"text": leaves[0], "language": leaves[1],
             "sentence_info": [{"sentence": leaves[2], "text": leaves[2], "start": 1, "end": 2,
                                "spk": 0, "timestamp": []}],
             "timestamp": RESULTS[0]["timestamp"]}]
lang = mortal("en")
Offline().load()

class Transcribe(Op):
    watched = tuple(leaves) + (RESULTS, RESULTS[0], lang) + tuple(CACHE.values())

    def setup(self):
        eng = Offline()
        eng.load()
        return eng, np.ones(16000, np.float32)

    def weak(self, s):
        return list(s)

    def run(self, s):
        return s[0].transcribe(s[1], lang)

    def check(self, s, result, kind):
        if kind == "ok" and result != EXPECTED:
            return [f"records {result!r}"]
        return []

op = Transcribe()
''',
    # The one error the module catches: the toolkit's padding error on short
    # audio, answered by the inner model's inference.
    "padding fallback": r'''
CACHE.clear()
PADDING = "Padding size should be less than the corresponding input dimension"

def padding_error(model, **kw):
    raise RuntimeError(PADDING)

probe.hooks["generate"] = padding_error
Offline().load()
lang = mortal("en")

class Fallback(Op):
    watched = (lang, PADDING) + tuple(CACHE.values())

    def setup(self):
        eng = Offline()
        eng.load()
        return eng, np.ones(400, np.float32)

    def weak(self, s):
        return list(s)

    def run(self, s):
        return s[0].transcribe(s[1], lang)

    def check(self, s, result, kind):
        if kind.startswith("RuntimeError: Padding"):
            return ["the padding error escaped its fallback"]
        if kind == "ok" and result != [{"text": "fallback", "language": "en"}]:
            return [f"records {result!r}"]
        return []

op = Fallback()
''',
    # 12000 samples buffered, a 12000-sample chunk: one 16000-sample cut.
    # Before the chunk is buffered 12000 remain, after it 24000, after the
    # cut 8000.
    "stream chunk": r'''
CACHE.clear()
Stream().load()
op = StreamCall(mortal("en"), 12000, False, 8000, {12000, 24000, 8000})
''',
    # 12000 buffered, the final call brings 2000: 14000 before the tail is
    # taken, none after.
    "stream final": r'''
CACHE.clear()
Stream().load()
op = StreamCall(mortal("en"), 2000, True, 0, {12000, 14000, 0})
''',
    "conversion": r'''
leaves = [Value() for _ in range(12)]
NESTED = [
    {"text": leaves[0], "language": leaves[1], "extra": leaves[2],
     "sentence_info": [
         {"text": leaves[3], "start": leaves[4], "end": leaves[5], "spk": leaves[6],
          "timestamp": [leaves[7]]},
         {"text": "", "sentence": leaves[8]},
         {},
     ],
     "timestamp": [leaves[9]]},
    {"text": leaves[10]},
    {"language": leaves[11], "sentence_info": [], "timestamp": None},
]
parts = [NESTED, *NESTED, *NESTED[0]["sentence_info"], NESTED[0]["timestamp"]]
EXPECTED = [
    {"text": leaves[0], "language": leaves[1],
     "sentence_info": [
         {"sentence": leaves[3], "text": leaves[3], "start": leaves[4], "end": leaves[5],
          "spk": leaves[6], "timestamp": NESTED[0]["sentence_info"][0]["timestamp"]},
         {"sentence": leaves[8], "text": leaves[8], "start": 0, "end": 0, "spk": 0,
          "timestamp": []},
         {"sentence": "", "text": "", "start": 0, "end": 0, "spk": 0, "timestamp": []},
     ],
     "timestamp": NESTED[0]["timestamp"]},
    {"text": leaves[10], "language": ""},
    {"text": "", "language": leaves[11]},
]

class Convert(Op):
    watched = tuple(leaves) + tuple(parts)

    def setup(self):
        return None

    def run(self, s):
        return Mixin._convert_funasr_results(NESTED)

    def check(self, s, result, kind):
        if kind == "ok" and result != EXPECTED:
            return [f"records {result!r}"]
        return []

op = Convert()
''',
    # Three entries; the one under KEEP stays.
    "clear cache": r'''
configs = [{"model_name": MODEL, "max_new_tokens": n} for n in (10, 20, 30)]
CACHE.clear()
for c in configs:
    Mixin._get_or_create_funasr_model(c)
KEYS = list(CACHE)
KEEP = mortal(KEYS[1])
CACHE.clear()

class Clear(Op):
    watched = (KEEP,)

    def setup(self):
        CACHE.clear()
        for c in configs:
            Mixin._get_or_create_funasr_model(c)
        return dict(CACHE)

    def run(self, before):
        return Mixin.clear_cache_except(KEEP)

    def check(self, before, result, kind):
        faults = []
        if KEYS[1] not in CACHE or any(CACHE.get(k, v) is not v for k, v in before.items()):
            faults.append(f"cache became {list(CACHE)}")
        elif list(CACHE) != [k for k in KEYS if k in CACHE]:
            faults.append(f"cache order became {list(CACHE)}")
        if kind == "ok" and list(CACHE) != [KEYS[1]]:
            faults.append(f"cache kept {list(CACHE)}")
        return faults

    def cleanup(self, before):
        before.clear()
        CACHE.clear()

op = Clear()
''',
}

# Every allocation from the k-th on failing, for the paths with the most
# cleanup to get right.
REST_MODE = ("load miss", "offline transcribe", "padding fallback", "stream chunk", "conversion")

CASES = [(name, "one") for name in OPS] + [(name, "rest") for name in REST_MODE]


def child_code(name, mode):
    return "\n".join(
        [
            PRELUDE,
            f"STEP_LIMIT = {STEP_LIMIT}",
            textwrap.dedent(OPS[name]),
            f"report = drive(op, {mode!r})",
            "op = None",
            "report['works_normally'] = works_normally()",
            "print(json.dumps(report))",
        ]
    )


@pytest.fixture(scope="module")
def children(request):
    """The children of the selected cases, started at once (they are
    independent); each test waits for its own."""
    selected = {
        (item.callspec.params["name"], item.callspec.params["mode"])
        for item in request.session.items
        if getattr(item, "originalname", None) == "test_allocation_failure"
    }
    env = dict(os.environ, PYTHONPATH=str(HOST_DIR), PYTHONDONTWRITEBYTECODE="1")
    procs = {
        case: subprocess.Popen(
            [sys.executable, "-c", child_code(*case)],
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for case in CASES
        if case in selected
    }
    yield procs
    for proc in procs.values():
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


# The module fixture starts the children of all the selected cases: in one
# worker, once.
@pytest.mark.xdist_group("allocation_failure")
@pytest.mark.parametrize("name, mode", CASES, ids=[f"{n}-{m}" for n, m in CASES])
def test_allocation_failure(children, name, mode):
    proc = children[(name, mode)]
    try:
        out, err = proc.communicate(timeout=300)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail(f"child did not finish\n--- stderr ---\n{err}", pytrace=False)
    if proc.returncode != 0:
        how = (
            f"killed by signal {-proc.returncode}"
            if proc.returncode < 0
            else f"exit status {proc.returncode}"
        )
        pytest.fail(f"child failed ({how})\n--- stdout ---\n{out}\n--- stderr ---\n{err}",
                    pytrace=False)
    report = json.loads(out.strip().splitlines()[-1])
    print(f"{name} ({mode}): steps {report['steps']}, outcomes {report['kinds']}")
    assert not report["faults"], "\n".join(report["faults"])
    assert report["works_normally"] is True
    # The loop ran through failures and reached the end of the operation.
    assert report["kinds"].get("MemoryError", 0) > 0
    assert all(k > 0 for k in report["steps"])
