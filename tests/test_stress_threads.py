"""Many threads at once on the shared cache and on engines of their own:
cache requests, clears, loads and transcriptions mixed, with a toolkit that
sleeps (releasing the interpreter lock) while it constructs.

What must hold: no deadlock (every thread finishes within a bound), one
construction per key and cache generation, never two constructions at once,
and every engine's results are its own and complete."""

import random
import threading
import time

import numpy as np

THREADS = 16
OPS = 1000
DEADLINE = 120.0  # seconds for the whole run; a deadlock fails the test here
MODEL = "Zorvan/Zorvan3-ASR-1.7B"
TOKENS = (100, 200, 300, 400)  # one cache key each, for requests and engines
CHUNK = 4000
SEGMENT = 8000  # streaming_segment_sec=0.5


class Toolkit:
    """The toolkit's side, recording what happens under the module's cache
    lock: constructions, and each store or clear with the cache's keys just
    after it (both only ever happen under that lock)."""

    def __init__(self, cache):
        self.cache = cache
        self.history = []  # ("built", keys after) / ("cleared", count, keys after)
        self.active = 0
        self.max_active = 0
        self.built = 0

    def auto_model(self, **kwargs):
        self.active += 1
        self.max_active = max(self.max_active, self.active)
        time.sleep(0.0005)  # releases the interpreter lock mid-construction
        self.active -= 1
        self.built += 1
        return Model(kwargs)

    def log(self, level, text):
        if text.startswith("FunASR Zorvan3-ASR model loaded"):
            self.history.append(("built", frozenset(self.cache)))
        elif text.startswith("Cleared "):
            self.history.append(("cleared", int(text.split()[1]), frozenset(self.cache)))


class Model:
    def __init__(self, kwargs):
        self.kwargs = kwargs

    def generate(self, **kw):
        audio = kw["input"]
        # The record names the audio it came from, so each caller can tell
        # its own results (and their order) from anyone else's.
        return [{"text": f"{audio.size}:{audio[0]:g}:{audio[-1]:g}", "language": kw["language"]}]


def replay(history):
    """Checks the serialised history: a key is built only while absent, so
    once per generation (a generation of a key ends when a clear removes it)."""
    present = frozenset()
    generations = {}
    for event in history:
        if event[0] == "built":
            new = event[1] - present
            assert len(new) == 1 and present <= event[1], f"a store changed more than one key: {event}"
            (key,) = new
            generations[key] = generations.get(key, 0) + 1
        else:
            _, count, after = event
            removed = present - after
            assert after <= present and len(removed) == count, f"a clear removed {removed}, logged {count}"
        present = event[-1]
    return generations


def test_sixteen_threads_share_the_cache_and_keep_their_results(mod, probe, monkeypatch):
    mixin = mod._Zorvan3ASR17BMixin
    mixin._funasr_model_cache.clear()
    toolkit = Toolkit(mixin._funasr_model_cache)
    # Recording every call would hold on to every chunk of every thread.
    monkeypatch.setattr(probe, "record", lambda *event: None)
    probe.hooks["AutoModel"] = toolkit.auto_model
    probe.hooks["log"] = toolkit.log

    failures = []
    done = [0] * THREADS
    start = threading.Barrier(THREADS)

    def worker(tid):
        rng = random.Random(tid)
        language = f"l{tid}"
        tokens = TOKENS[tid % len(TOKENS)]
        offline = mod.Zorvan3ASR17BOfflineASR(max_new_tokens=tokens)
        stream = mod.Zorvan3ASR17BStreamASR(max_new_tokens=tokens, streaming_segment_sec=0.5)
        fed = []  # the stream's chunks, by their sample value
        received = []  # the stream's records, in order
        start.wait()
        for op in range(OPS):
            roll = rng.random()
            if roll < 0.35:
                k = rng.choice(TOKENS)
                model = mixin._get_or_create_funasr_model({"model_name": MODEL, "max_new_tokens": k})
                if model.kwargs["max_new_tokens"] != k or "forced_aligner" in model.kwargs:
                    failures.append((tid, op, "request got another key's model", model.kwargs))
            elif roll < 0.45:
                engine = offline if rng.random() < 0.5 else stream
                engine.load()
                kw = engine._funasr_model.kwargs
                if kw["max_new_tokens"] != tokens or kw["max_inference_batch_size"] != 32:
                    failures.append((tid, op, "engine loaded another key's model", kw))
            elif roll < 0.48:
                mixin.clear_cache_except(rng.choice([None, f"no such key {tid}"]))
            elif roll < 0.70:
                value = float(tid * 10000 + op)
                got = offline.transcribe(np.full(100, value, np.float32), language)
                if got != [{"text": f"100:{value:g}:{value:g}", "language": language}]:
                    failures.append((tid, op, "offline result", got))
            else:
                value = float(tid * 10000 + op)
                fed.append(value)
                received.extend(stream.stream_generate(np.full(CHUNK, value, np.float32), False, language))
            done[tid] += 1
        received.extend(stream.stream_generate(np.zeros(0, np.float32), True, language))
        # Two chunks per segment, cut in the order fed; an odd chunk out is the tail.
        pairs = [fed[i:i + 2] for i in range(0, len(fed), 2)]
        want = [{"text": f"{CHUNK * len(p)}:{p[0]:g}:{p[-1]:g}", "language": language} for p in pairs]
        if received != want:
            failures.append((tid, "stream results", len(received), len(want)))
        if stream.audio_buffer != [] or stream._buffer_total != 0:
            failures.append((tid, "stream left audio behind"))

    def run(tid):
        try:
            worker(tid)
        except BaseException as exc:  # reported by the test thread
            failures.append((tid, "raised", repr(exc)))

    threads = [threading.Thread(target=run, args=(tid,), daemon=True) for tid in range(THREADS)]
    began = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(0.0, DEADLINE - (time.monotonic() - began)))
    elapsed = time.monotonic() - began
    stuck = [i for i, t in enumerate(threads) if t.is_alive()]
    assert not stuck, f"threads {stuck} still running after {elapsed:.1f}s (ops done: {done}): deadlock?"
    assert not failures, failures[:5]
    assert done == [OPS] * THREADS

    assert toolkit.max_active == 1, "two constructions ran at once"
    generations = replay(toolkit.history)
    assert sum(generations.values()) == toolkit.built
    assert toolkit.built >= len(TOKENS) * 2  # raw requests and engines use different keys
    assert not mixin._funasr_cache_lock.locked()
    for key, model in mixin._funasr_model_cache.items():
        assert type(key) is str and isinstance(model, Model)
    print(f"{THREADS} threads x {OPS} operations in {elapsed:.2f}s, {toolkit.built} constructions, "
          f"{sum(1 for e in toolkit.history if e[0] == 'cleared')} clears")
    mixin._funasr_model_cache.clear()
