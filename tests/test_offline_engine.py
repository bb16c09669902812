"""The offline engine: the keywords its construction forwards, and the thin
calls through the instance to the toolkit adapter. What it shares with the
streaming engine is tested for both in test_engines.py."""


import numpy as np
import pytest

from conftest import recording_engine

DEFAULT_KWARGS = [
    ("model", "Zorvan/Zorvan3-ASR-1.7B"),
    ("revision", ""),
    ("model_type", "zorvan3_asr_17b"),
]


@pytest.fixture
def O(mod, probe):
    """The engine with the adapter replaced by recorders."""
    return recording_engine(mod.Zorvan3ASR17BOfflineASR, probe, "O")


# ---------------------------------------------------------------- construction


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


# ---------------------------------------------------------------------- load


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
