"""What both engines do alike: construction defaults and the keywords the
base receives, the attributes they set of their own, the model-type read,
zero-argument super(), the initialiser on a foreign object, load through the
instance and the result check of transcribe. One table row per engine."""

import types

import numpy as np
import pytest

from conftest import interpreter_message, recording_engine

BASE_DEFAULTS = [
    ("model", "Zorvan/Zorvan3-ASR-1.7B"),
    ("revision", ""),
    ("model_type", "zorvan3_asr_17b"),
]

ENGINES = {
    "offline": types.SimpleNamespace(
        cls="Zorvan3ASR17BOfflineASR",
        # The keywords the engine adds when the caller does not give them.
        defaults=BASE_DEFAULTS,
        # Its own attributes after a default construction, in the order set.
        attributes={"dtype": "", "max_inference_batch_size": 32, "max_new_tokens": 256, "ncpu": 4,
                    "_funasr_model": None},
        absent=[],
    ),
    "stream": types.SimpleNamespace(
        cls="Zorvan3ASR17BStreamASR",
        # Speaker diarization is off unless asked for.
        defaults=BASE_DEFAULTS + [("enable_spk", False), ("spk_model", ""), ("vad_model", ""),
                                  ("spk_mode", "vad_segment")],
        attributes={"dtype": "", "max_inference_batch_size": 32, "max_new_tokens": 256,
                    "streaming_segment_samples": 48000, "audio_buffer": [], "_buffer_total": 0, "ncpu": 4},
        absent=["_funasr_model"],
    ),
}


@pytest.fixture(params=list(ENGINES))
def kind(request):
    return ENGINES[request.param]


@pytest.fixture
def real(mod, kind):
    return getattr(mod, kind.cls)


@pytest.fixture
def E(real, probe):
    """The engine with the adapter replaced by recorders."""
    return recording_engine(real, probe, "E")


# ---------------------------------------------------------------- construction


def test_default_construction(E, kind, probe):
    engine = E()
    (event,) = probe.of("BaseASR.__init__")
    assert event[1] is engine and event[2] == kind.defaults
    for name, value in kind.attributes.items():
        assert getattr(engine, name) == value, name
        assert type(getattr(engine, name)) is type(value), name
    for name in kind.absent:
        assert not hasattr(engine, name)
    assert probe.of("load") == [] and probe.of("AutoModel") == []


def test_caller_keywords_come_first_and_defaults_fill_the_rest(E, kind, probe):
    # Given keys stay as given, None included, in the caller's order; own
    # parameters are not forwarded.
    given = {"device": "cuda:0", "model": None, "model_type": "custom", "spk_mode": "punc_segment",
             "enable_spk": True, "language": "en"}
    E("fp16", 8, 64, ncpu=2, **given)
    (event,) = probe.of("BaseASR.__init__")
    assert event[2] == list(given.items()) + [kv for kv in kind.defaults if kv[0] not in given]


def test_base_receives_a_copy_of_the_keywords(E, kind, probe):
    seen = []

    def base_init(self, **kw):
        seen.append(kw)
        kw["model"] = "changed by base"

    probe.hooks["BaseASR.__init__"] = base_init
    given = {"device": "cpu"}
    E(**given)
    assert seen[0] == {"device": "cpu", **dict(kind.defaults), "model": "changed by base"}
    assert given == {"device": "cpu"}


def test_own_attributes_replace_what_the_base_set(E, kind, probe):
    def base_init(self, **kw):
        for name in kind.attributes:
            setattr(self, name, "from base")

    probe.hooks["BaseASR.__init__"] = base_init
    engine = E("bf16", 8, ncpu=2)
    assert vars(engine) == {**kind.attributes, "dtype": "bf16", "max_inference_batch_size": 8, "ncpu": 2}


def test_attribute_writes_follow_the_base_initialiser_in_order(E, kind, probe):
    probe.hooks["BaseASR.__init__"] = lambda self, **kw: None
    assert list(vars(E())) == list(kind.attributes)


def test_integer_settings_arrive_converted(E):
    engine = E(max_inference_batch_size=4.9, max_new_tokens=True, ncpu=np.int64(3))
    assert (engine.max_inference_batch_size, engine.max_new_tokens, engine.ncpu) == (4, 1, 3)
    assert all(type(v) is int for v in (engine.max_inference_batch_size, engine.max_new_tokens, engine.ncpu))


class CountingModelType:
    def __init__(self, value):
        self.reads = 0
        outer = self

        class Member:
            @property
            def value(self):
                outer.reads += 1
                return value

        self.ZORVAN3_ASR_17B = Member()


@pytest.mark.parametrize("given", [{}, {"model_type": None}, {"model_type": "mine"}])
def test_model_type_value_is_read_on_every_construction(E, mod, monkeypatch, probe, given):
    counting = CountingModelType("rebound")
    monkeypatch.setattr(mod, "ModelType", counting)
    E(**given)
    E(**given)
    assert counting.reads == 2
    events = probe.of("BaseASR.__init__")
    assert len(events) == 2
    for event in events:
        assert dict(event[2])["model_type"] == given.get("model_type", "rebound")


def failing_base(self, **kw):
    raise KeyError("base refused")


@pytest.mark.parametrize(
    "setup, exc, text, base_called",
    [
        (lambda mod, mp, probe: mp.delattr(mod, "ModelType"), NameError, "name 'ModelType' is not defined", False),
        (
            lambda mod, mp, probe: mp.setattr(mod, "ModelType", types.SimpleNamespace()),
            AttributeError,
            "'types.SimpleNamespace' object has no attribute 'ZORVAN3_ASR_17B'",
            False,
        ),
        (
            lambda mod, mp, probe: mp.setattr(mod, "ModelType", types.SimpleNamespace(ZORVAN3_ASR_17B=object())),
            AttributeError,
            "'object' object has no attribute 'value'",
            False,
        ),
        (lambda mod, mp, probe: probe.hooks.__setitem__("BaseASR.__init__", failing_base), KeyError,
         "'base refused'", True),
    ],
    ids=["no ModelType", "no member", "no value", "base fails"],
)
def test_construction_failure_sets_nothing(E, mod, monkeypatch, probe, setup, exc, text, base_called):
    setup(mod, monkeypatch, probe)
    engine = E.__new__(E)
    with pytest.raises(exc) as info:
        engine.__init__(model_type="given")
    assert str(info.value) == text
    assert vars(engine) == {}
    assert len(probe.of("BaseASR.__init__")) == (1 if base_called else 0)


def test_super_resolves_against_the_engine_class(real, kind, probe):
    from models.base_asr import BaseASR

    class Middle(BaseASR):
        def __init__(self, **kw):
            probe.record("Middle", list(kw))
            super().__init__(**kw)

    # MRO: F, G, engine, mixin, Middle, BaseASR: the engine's base call
    # reaches whatever follows the mixin in the instance's MRO, exactly once,
    # whatever class the instance is.
    class G(real, Middle):
        pass

    class F(G):
        def __init__(self):
            probe.record("F")
            super().__init__(ncpu=1, device="cpu")

    engine = F()
    assert [e[0] for e in probe.events] == ["F", "Middle", "BaseASR.__init__"]
    assert probe.of("Middle")[0][1] == ["device"] + [k for k, _ in kind.defaults]
    assert engine.ncpu == 1


def test_init_on_a_foreign_object_is_refused_by_super(real):
    # The interpreter's own refusal, in its own words for the running version.
    want = interpreter_message(lambda: super(real, object()))
    with pytest.raises(TypeError) as err:
        real.__init__(object())
    assert str(err.value) == want


# ---------------------------------------------------------------------- load


def test_load_calls_the_adapter_through_the_instance_each_time(E, probe):
    engine = E()
    assert engine.load() is None
    assert engine.load() is None
    assert probe.of("load") == [("load", (), {}), ("load", (), {})]
    engine._load_funasr_model = lambda: probe.record("instance load")
    assert engine.load() is None
    assert probe.of("instance load") == [("instance load",)]


def test_load_failure_propagates(E, kind):
    engine = E()

    def broken():
        raise OSError("no weights")

    engine._load_funasr_model = broken
    with pytest.raises(OSError, match="^no weights$"):
        engine.load()
    assert getattr(engine, "_funasr_model", "absent") == (None if "_funasr_model" in kind.attributes else "absent")


# ------------------------------------------------------------- result check


@pytest.mark.parametrize(
    "returned, message",
    [(({"text": "a"},), "Expected list, got tuple"), ("text", "Expected list, got str"), ({}, "Expected list, got dict")],
    ids=["tuple", "str", "dict"],
)
def test_transcribe_result_check(E, returned, message):
    engine = E()
    engine._transcribe_with_funasr = lambda audio, language, *rest, **kw: returned
    with pytest.raises(TypeError) as info:
        engine.transcribe(np.zeros(3, np.float32))
    assert type(info.value) is TypeError and str(info.value) == message


def test_transcribe_returns_the_adapter_result_itself(E):
    engine = E()
    records = [{"text": "a"}]
    engine._transcribe_with_funasr = lambda audio, language, *rest, **kw: records
    assert engine.transcribe(np.zeros(3, np.float32)) is records
    engine._transcribe_with_funasr = lambda audio, language, *rest, **kw: None
    assert engine.transcribe(np.zeros(3, np.float32)) is None
