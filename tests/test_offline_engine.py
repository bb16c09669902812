"""The offline engine: construction defaults, and the thin calls through the
instance to the toolkit adapter."""

import types

import numpy as np
import pytest

DEFAULT_KWARGS = [
    ("model", "Zorvan/Zorvan3-ASR-1.7B"),
    ("revision", ""),
    ("model_type", "zorvan3_asr_17b"),
]


@pytest.fixture
def O(mod, probe):
    """The engine with the adapter replaced by recorders."""

    class O(mod.Zorvan3ASR17BOfflineASR):
        def _load_funasr_model(self, *rest, **kw):
            probe.record("load", rest, kw)
            self._funasr_model = "model"

        def _transcribe_with_funasr(self, *args, **kw):
            probe.record("transcribe", args, kw)
            return [{"args": args}]

    return O


# ---------------------------------------------------------------- construction


def test_default_construction(O, probe):
    engine = O()
    (event,) = probe.of("BaseASR.__init__")
    assert event[1] is engine and event[2] == DEFAULT_KWARGS
    assert (engine.dtype, engine.max_inference_batch_size, engine.max_new_tokens, engine.ncpu) == ("", 32, 256, 4)
    assert engine._funasr_model is None
    assert probe.of("load") == [] and probe.of("AutoModel") == []


@pytest.mark.parametrize(
    "given, forwarded",
    [
        # Given keys stay as given, None included, in the caller's order.
        (
            {"model_type": None, "model": "org/other", "revision": None},
            [("model_type", None), ("model", "org/other"), ("revision", None)],
        ),
        # No speaker defaults of its own: enable_spk only when passed.
        ({"enable_spk": True}, [("enable_spk", True)] + DEFAULT_KWARGS),
        ({"device": "cuda:1", "language": "en"}, [("device", "cuda:1"), ("language", "en")] + DEFAULT_KWARGS),
    ],
)
def test_keywords_reaching_the_base(O, probe, given, forwarded):
    O("fp32", 4, 16, 2, **given)
    assert probe.of("BaseASR.__init__")[0][2] == forwarded


def test_own_attributes_replace_what_the_base_set(O, probe):
    def base_init(self, **kw):
        for name in ("dtype", "max_inference_batch_size", "max_new_tokens", "ncpu", "_funasr_model"):
            setattr(self, name, "from base")

    probe.hooks["BaseASR.__init__"] = base_init
    engine = O("bf16", 8, ncpu=2)
    assert vars(engine) == {
        "dtype": "bf16", "max_inference_batch_size": 8, "max_new_tokens": 256, "ncpu": 2,
        "_funasr_model": None,
    }
    assert list(vars(engine)) == ["dtype", "max_inference_batch_size", "max_new_tokens", "ncpu", "_funasr_model"]


def test_integer_settings_arrive_converted(O):
    engine = O(max_inference_batch_size=4.9, max_new_tokens=True, ncpu=np.int64(3))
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
def test_model_type_value_is_read_on_every_construction(O, mod, monkeypatch, probe, given):
    counting = CountingModelType("rebound")
    monkeypatch.setattr(mod, "ModelType", counting)
    O(**given)
    O(**given)
    assert counting.reads == 2
    for event in probe.of("BaseASR.__init__"):
        assert dict(event[2])["model_type"] == given.get("model_type", "rebound")


def failing_base(self, **kw):
    raise KeyError("base refused")


@pytest.mark.parametrize(
    "setup, exc, text",
    [
        (lambda mod, mp, probe: mp.delattr(mod, "ModelType"), NameError, "name 'ModelType' is not defined"),
        (
            lambda mod, mp, probe: mp.setattr(mod, "ModelType", types.SimpleNamespace()),
            AttributeError,
            "'types.SimpleNamespace' object has no attribute 'ZORVAN3_ASR_17B'",
        ),
        (
            lambda mod, mp, probe: mp.setattr(
                mod, "ModelType", types.SimpleNamespace(ZORVAN3_ASR_17B=object())
            ),
            AttributeError,
            "'object' object has no attribute 'value'",
        ),
        (lambda mod, mp, probe: probe.hooks.__setitem__("BaseASR.__init__", failing_base), KeyError, "'base refused'"),
    ],
    ids=["no ModelType", "no member", "no value", "base fails"],
)
def test_construction_failure_sets_nothing(O, mod, monkeypatch, probe, setup, exc, text):
    setup(mod, monkeypatch, probe)
    engine = O.__new__(O)
    with pytest.raises(exc) as info:
        engine.__init__(model_type="given")
    assert str(info.value) == text
    assert vars(engine) == {}


def test_super_resolves_against_the_engine_class(mod, probe):
    from models.base_asr import BaseASR

    class Middle(BaseASR):
        def __init__(self, **kw):
            probe.record("Middle", list(kw))
            super().__init__(**kw)

    # The engine's base call reaches whatever follows the mixin in the
    # instance's MRO, here Middle, exactly once.
    class E(mod.Zorvan3ASR17BOfflineASR, Middle):
        pass

    class F(E):
        def __init__(self):
            probe.record("F")
            super().__init__(ncpu=1)

    engine = F()
    assert [e[0] for e in probe.events] == ["F", "Middle", "BaseASR.__init__"]
    assert probe.of("Middle")[0][1] == ["model", "revision", "model_type"]
    assert engine.ncpu == 1


def test_base_receives_a_copy_of_the_keywords(O, probe):
    seen = []

    def base_init(self, **kw):
        seen.append(kw)
        kw["model"] = "changed by base"

    probe.hooks["BaseASR.__init__"] = base_init
    O(device="cpu")
    assert seen[0] == {"device": "cpu", "model": "changed by base", "revision": "", "model_type": "zorvan3_asr_17b"}


def test_init_on_a_foreign_object_is_refused_by_super(mod):
    with pytest.raises(TypeError, match=r"^super\(type, obj\): obj must be an instance or subtype of type$"):
        mod.Zorvan3ASR17BOfflineASR.__init__(object())


# ---------------------------------------------------------------------- load


def test_load_calls_the_adapter_through_the_instance_each_time(O, probe):
    engine = O()
    assert engine.load() is None
    assert engine.load() is None
    assert probe.of("load") == [("load", (), {}), ("load", (), {})]
    engine._load_funasr_model = lambda: probe.record("instance load")
    engine.load()
    assert probe.of("instance load") == [("instance load",)]


def test_load_failure_propagates(O):
    engine = O()

    def broken():
        raise OSError("no weights")

    engine._load_funasr_model = broken
    with pytest.raises(OSError, match="^no weights$"):
        engine.load()
    assert engine._funasr_model is None


# ---------------------------------------------------------------- transcribe


@pytest.mark.parametrize(
    "args, kwargs, language",
    [
        ((), {}, "zh"),
        (("fr",), {}, "fr"),
        ((), {"language": "de"}, "de"),
        (("",), {}, "en"),  # the engine's own language, read now
        ((), {"output_timestamp": True, "x": 1}, "zh"),  # extra keywords are dropped
    ],
)
def test_transcribe_passes_audio_and_language_only(O, probe, args, kwargs, language):
    engine = O(language="en")
    audio = object()  # passed on untouched: no normalisation, no test
    result = engine.transcribe(audio, *args, **kwargs)
    (event,) = probe.of("transcribe")
    assert event[1] == (audio, language) and event[1][0] is audio and event[2] == {}
    assert result == [{"args": (audio, language)}]
    assert probe.of("normalize_audio") == []


def test_transcribe_returns_the_adapter_result_itself(O):
    engine = O()
    records = [{"text": "a"}]
    engine._transcribe_with_funasr = lambda audio, language: records
    assert engine.transcribe(np.zeros(3, np.float32)) is records
    engine._transcribe_with_funasr = lambda audio, language: None
    assert engine.transcribe(np.zeros(3, np.float32)) is None


def test_transcribe_result_check(O):
    engine = O()
    engine._transcribe_with_funasr = lambda audio, language: ({"text": "a"},)
    with pytest.raises(TypeError, match=r"^Expected list, got tuple$"):
        engine.transcribe(np.zeros(3, np.float32))


def test_empty_language_reads_the_attribute_at_call_time(O, probe):
    engine = O(language="en")
    engine.language = "ja"
    engine.transcribe(b"audio", "")
    assert probe.of("transcribe")[0][1] == (b"audio", "ja")
    del engine.language
    with pytest.raises(AttributeError):
        engine.transcribe(b"audio", "")


def test_engine_language_of_wrong_type_is_refused_by_the_adapter(mod):
    # The real adapter's argument rules see the engine's language.
    engine = mod.Zorvan3ASR17BOfflineASR(language=None)
    with pytest.raises(TypeError) as info:
        engine.transcribe(np.zeros(3, np.float32), "")
    assert str(info.value) == "Argument 'language' has incorrect type (expected str, got NoneType)"


# ------------------------------------------------------------ stream_generate


@pytest.fixture
def T(O, probe):
    """The engine with transcribe itself replaced."""

    class T(O):
        def transcribe(self, *args, **kw):
            probe.record("engine transcribe", args, kw)
            return ["records of", args[1]]

    return T


@pytest.mark.parametrize(
    "args, kwargs, language",
    [
        ((), {}, "zh"),
        ((True,), {}, "zh"),
        ((False, "fr"), {}, "fr"),
        ((), {"is_final": [], "language": ""}, ""),  # "" is resolved inside transcribe
    ],
)
def test_stream_generate_is_a_whole_transcribe(T, probe, args, kwargs, language):
    engine = T()
    audio = object()
    assert engine.stream_generate(audio, *args, **kwargs) == ["records of", language]
    (event,) = probe.of("engine transcribe")
    assert event[1] == (audio, language) and event[1][0] is audio and event[2] == {}


def test_stream_generate_calls_are_independent(O, probe):
    engine = O()
    first, second = np.zeros(3, np.float32), np.ones(5, np.float32)
    engine.stream_generate(first)
    engine.stream_generate(second, True)
    sent = [e[1][0] for e in probe.of("transcribe")]
    assert sent[0] is first and sent[1] is second
    assert vars(engine) == vars(O())


def test_stream_generate_result_check(T):
    engine = T()
    engine.transcribe = lambda audio, language: "text"
    with pytest.raises(TypeError, match=r"^Expected list, got str$"):
        engine.stream_generate(np.zeros(3, np.float32))


def test_stream_generate_truth_of_is_final_is_taken_first(T, probe):
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    with pytest.raises(ZeroDivisionError):
        T().stream_generate(np.zeros(3, np.float32), Bad())
    assert probe.of("engine transcribe") == []


# ---------------------------------------------------------------------- reset


def test_reset_changes_nothing(O):
    engine = O()
    before = dict(vars(engine))
    assert engine.reset() is None
    engine.load()
    loaded = dict(vars(engine))
    assert engine.reset() is None and engine.reset() is None
    assert vars(engine) == loaded and before["_funasr_model"] is None


# ---------------------------------------------------- through the stand-in toolkit


@pytest.fixture
def fresh_cache(mod):
    cache = mod._Zorvan3ASR17BMixin._funasr_model_cache
    cache.clear()
    yield
    cache.clear()


def test_whole_utterances_through_the_toolkit(mod, probe, fresh_cache):
    probe.hooks["generate"] = lambda model, **kw: [
        {"text": f"{len(kw['input'])} {kw['input'].dtype}", "language": kw.get("language", "")}
    ]
    engine = mod.Zorvan3ASR17BOfflineASR(language="en")
    # No load() first: the toolkit call loads the model on first use.
    (record,) = engine.transcribe(np.zeros(7, np.int16))
    assert (record["text"], record["language"]) == ("7 float32", "zh")
    assert len(probe.of("AutoModel")) == 1 and engine._funasr_model is not None
    (record,) = engine.stream_generate(np.zeros(5, np.float32), True, "")
    assert (record["text"], record["language"]) == ("5 float32", "en")
    other = mod.Zorvan3ASR17BOfflineASR()
    other.load()
    assert other._funasr_model is engine._funasr_model and len(probe.of("AutoModel")) == 1
