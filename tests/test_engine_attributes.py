"""The engines read and write their own state (buffer, count, model) and call
their own methods through the instance. Whatever can decide an attribute or
a method must decide it: a class attribute or descriptor added later, a slot,
the class's own attribute hooks, an instance that keeps a real dict or a
value of its own under the name, a changed __class__, a deleted attribute."""

import gc
import sys
import weakref

import numpy as np
import pytest


@pytest.fixture
def S(mod, probe, monkeypatch):
    """A streaming engine with ten-sample segments whose adapter records the
    length of each transcribed piece."""
    monkeypatch.setattr(mod, "SAMPLE_RATE", 10)

    class S(mod.Zorvan3ASR17BStreamASR):
        def __init__(self):
            super().__init__(streaming_segment_sec=1.0)

        def _load_funasr_model(self):
            probe.record("load")
            self._funasr_model = "model"

        def _transcribe_with_funasr(self, audio, language, output_timestamp=None):
            probe.record("transcribe", len(audio))
            return [{"n": len(audio)}]

    return S


def chunk(n):
    return np.zeros(n, dtype=np.float32)


def feed(engine, *sizes, final=False):
    out = []
    for i, n in enumerate(sizes):
        out += engine.stream_generate(chunk(n), final and i == len(sizes) - 1)
    return [r["n"] for r in out]


def warm(engine):
    # A few calls first, so that anything remembered about the class would
    # be in place before the class or the instance changes.
    for _ in range(3):
        feed(engine, 4)
    engine.reset()


@pytest.mark.parametrize("where", ["engine class", "host base class"])
def test_a_class_attribute_added_later_is_seen(S, mod, where):
    engine = S()
    warm(engine)
    owner = S if where == "engine class" else mod.Zorvan3ASR17BStreamASR.__mro__[-2]
    # A property now decides what the count reads, and swallows writes.
    owner._buffer_total = property(lambda self: 25, lambda self, v: None)
    try:
        # 25 >= 10 and the buffer holds 4: a cut of what is there, then the
        # loop stops on the empty buffer.
        assert feed(engine, 4) == [4]
    finally:
        del owner._buffer_total
    assert vars(engine)["_buffer_total"] == 0  # untouched while shadowed


def test_slots_of_a_subclass_hold_the_state(S, probe):
    class Slotted(S):
        __slots__ = ("_buffer_total", "audio_buffer")

    engine = Slotted()
    assert feed(engine, 6, 6, 6, final=True) == [10, 8]
    assert Slotted._buffer_total.__get__(engine) == 0
    assert "_buffer_total" not in vars(engine)


def test_attribute_hooks_of_a_subclass_are_called(S):
    seen = []

    class Hooked(S):
        def __getattribute__(self, name):
            if name in ("_buffer_total", "streaming_segment_samples"):
                seen.append(("get", name))
            return super().__getattribute__(name)

        def __setattr__(self, name, value):
            if name == "_buffer_total":
                seen.append(("set", value))
            super().__setattr__(name, value)

    engine = Hooked()
    seen.clear()
    feed(engine, 4)
    assert ("set", 4) in seen
    assert ("get", "streaming_segment_samples") in seen


def test_an_instance_with_a_real_dict_is_read_and_written_there(S):
    engine = S()
    warm(engine)
    d = engine.__dict__  # the instance now keeps a dict
    d["_buffer_total"] = 20
    d["audio_buffer"] = [chunk(20)]
    assert feed(engine, 1) == [10, 10]
    assert d["_buffer_total"] == 1 and len(d["audio_buffer"]) == 1


def test_a_new_class_for_the_instance_is_followed(S, probe):
    engine = S()
    warm(engine)

    class Other(S):
        def _transcribe_with_funasr(self, audio, language, output_timestamp=None):
            return [{"n": -len(audio)}]

    engine.__class__ = Other
    assert feed(engine, 12) == [-10]
    assert engine._buffer_total == 2


def test_a_deleted_attribute_is_missing(S, probe):
    engine = S()
    warm(engine)
    del engine._funasr_model
    probe.reset()
    engine.stream_generate(chunk(1))
    assert [e[0] for e in probe.events].count("load") == 1
    del engine._buffer_total
    with pytest.raises(AttributeError, match="_buffer_total"):
        engine.stream_generate(chunk(1))


def test_replaced_values_are_released_and_shown_everywhere(S):
    class Buffer(list):
        pass

    engine = S()
    warm(engine)
    old = Buffer()
    engine.audio_buffer = old
    gone = weakref.ref(old)
    del old
    engine.reset()
    gc.collect()
    assert gone() is None
    assert vars(engine)["audio_buffer"] == [] and engine._buffer_total == 0

    total = 10**30  # a count object of its own, to watch its references
    engine._buffer_total = total
    before = sys.getrefcount(total)
    engine.reset()
    assert sys.getrefcount(total) == before - 1


def test_many_engine_classes_keep_their_own_state(S):
    # More classes than the module remembers answers for at once.
    classes = [type(f"S{i}", (S,), {}) for i in range(150)]
    engines = [cls() for cls in classes]
    cut = [0] * len(engines)
    for _ in range(3):
        for i, engine in enumerate(engines):
            cut[i] += sum(feed(engine, 3 + i % 5))
    for i, engine in enumerate(engines):
        assert cut[i] + engine._buffer_total == 3 * (3 + i % 5)
        assert sum(len(c) for c in engine.audio_buffer) == engine._buffer_total < 10


# ---- attributes read with a default ----

# Each attribute the engines read with a default, and a call that reads it.
# Only a missing attribute takes the default: any other error of the read
# is the caller's to see.
DEFAULTED_READS = [
    ("spk_mode", "offline", "load", {}),
    ("dtype", "offline", "load", {}),
    ("vad_model", "offline", "load", {"enable_spk": True}),
    ("vad_device", "offline", "load", {}),
    ("spk_model", "offline", "load", {"enable_spk": True}),
    ("spk_device", "offline", "load", {}),
    ("merge_thr", "offline", "load", {}),
    ("max_new_tokens", "offline", "load", {}),
    ("max_inference_batch_size", "offline", "load", {}),
    ("ncpu", "offline", "load", {}),
    ("max_num_spks", "offline", "load", {}),
    ("preset_spk_num", "offline", "transcribe", {"enable_spk": True}),
    ("_funasr_model", "offline", "transcribe", {}),
    ("_funasr_model", "stream", "stream_generate", {}),
]


@pytest.mark.parametrize(
    "name, kind, call, settings",
    DEFAULTED_READS,
    ids=[f"{kind} {call} reads {name}" for name, kind, call, _ in DEFAULTED_READS],
)
def test_a_defaulted_read_that_fails_otherwise_propagates(mod, probe, fresh_cache, name, kind, call, settings):
    cls = mod.Zorvan3ASR17BOfflineASR if kind == "offline" else mod.Zorvan3ASR17BStreamASR
    engine = cls(**settings)
    if call != "load":
        engine.load()
    raised = RuntimeError(f"{name} cannot be read")

    def refuse(self):
        raise raised

    # Installed after construction, so that the constructor's own writes
    # went to the instance; from now on the property decides every read.
    engine.__class__ = type("Refusing", (cls,), {name: property(refuse)})
    args = () if call == "load" else (np.zeros(4, np.float32),)
    with pytest.raises(RuntimeError) as info:
        getattr(engine, call)(*args)
    assert info.value is raised
    if call == "load":
        assert "_is_loaded" not in vars(engine)
    else:
        assert probe.of("generate") == []


# ---- methods the engines call on themselves and on the toolkit model ----


def test_a_method_set_on_the_instance_wins_and_others_keep_the_class_one(S):
    first, second = S(), S()
    warm(first)
    warm(second)
    first._extract_segment = lambda n: (chunk(n), [])
    # first now holds a value under the name (the shared keys gained it);
    # second holds none and still reaches the class's method.
    assert feed(first, 12) == [10] and first.audio_buffer == []
    assert feed(second, 12) == [10] and [len(c) for c in second.audio_buffer] == [2]
    del first._extract_segment
    assert feed(first, 12) == [10] and [len(c) for c in first.audio_buffer] == [2]


def test_a_method_replaced_on_the_class_is_called(S):
    engine = S()
    warm(engine)
    original = S._transcribe_with_funasr
    S._transcribe_with_funasr = lambda self, audio, language, output_timestamp=None: [{"n": 0}]
    try:
        assert feed(engine, 10) == [0]
    finally:
        S._transcribe_with_funasr = original
    assert feed(engine, 10) == [10]


def test_a_method_in_a_real_instance_dict_wins(S):
    engine = S()
    warm(engine)
    engine.__dict__["_transcribe_with_funasr"] = lambda audio, language, output_timestamp: [{"n": -1}]
    assert feed(engine, 10) == [-1]


def test_the_conversion_is_reached_through_the_instance(mod, probe, monkeypatch):
    # A staticmethod of the mixin: replaced on the instance, or on a subclass.
    probe.hooks["generate"] = lambda model, **kw: [{"text": "t"}]

    class Offline(mod.Zorvan3ASR17BOfflineASR):
        pass

    engine = Offline()
    engine.load()
    audio = np.zeros(4, np.float32)
    assert engine.transcribe(audio) == [{"text": "t", "language": ""}]
    engine._convert_funasr_results = lambda results: ["instance"]
    assert engine.transcribe(audio) == ["instance"]
    del engine._convert_funasr_results
    Offline._convert_funasr_results = staticmethod(lambda results: ["subclass"])
    assert engine.transcribe(audio) == ["subclass"]
    del Offline._convert_funasr_results
    assert engine.transcribe(audio) == [{"text": "t", "language": ""}]


def test_a_method_that_removes_itself_while_it_runs(child):
    # The function stays alive for its own call after the class drops it.
    child("""
        import gc, numpy as np
        import models.zorvan3_asr_17b as m

        class S(m.Zorvan3ASR17BStreamASR):
            def _load_funasr_model(self):
                self._funasr_model = "model"

        def transcribe(self, audio, language, output_timestamp=None):
            del S._transcribe_with_funasr
            gc.collect()
            return [{"n": len(audio)}]

        engine = S()
        for round_ in range(3):
            S._transcribe_with_funasr = transcribe
            out = engine.stream_generate(np.zeros(48000, np.float32))
            assert out == [{"n": 48000}], out
        print('"ok"')
    """) == "ok"
