"""The transcription call: lazy load, float32 audio, generation keywords,
and the direct-inference fallback for the short-audio padding error."""

import gc
import sys
import types
import traceback

import numpy as np
import pytest

PADDING = "Padding size should be less than the corresponding input dimension, but got: padding (256, 256) at dimension 2 of input [1, 1, 300]"
WARNING_PREFIX = "FunASR VAD padding error on short audio, falling back to direct inference: "


# Every test starts and ends with an empty cache whose lock is free.
pytestmark = pytest.mark.usefixtures("fresh_cache")


@pytest.fixture
def engine_class(mod):
    from models.base_asr import BaseASR

    class Engine(mod._Zorvan3ASR17BMixin, BaseASR):
        pass

    return Engine


@pytest.fixture
def toolkit_model():
    from funasr import FakeToolkitModel

    return FakeToolkitModel({})


@pytest.fixture
def make(engine_class, toolkit_model):
    """An engine whose toolkit model is already loaded (unless told otherwise)."""

    def make(cls=None, **attrs):
        cls = cls or engine_class
        e = cls.__new__(cls)
        base = {
            "model_name": "org/m",
            "device": "cpu",
            "enable_spk": False,
            "_funasr_model": toolkit_model,
        }
        e.__dict__.update({**base, **attrs})
        return e

    return make


def f32(n=4):
    return np.arange(n, dtype=np.float32)


def generate_kwargs(probe):
    (event,) = probe.of("generate")
    return event[2]


def padding_error(probe, exc=None):
    err = exc if exc is not None else RuntimeError(PADDING)

    def generate(model, **kw):
        raise err

    probe.hooks["generate"] = generate
    return err


# ---- loading on first use ----


@pytest.mark.parametrize("state", ["absent", "none"])
def test_missing_model_is_loaded_once_before_generate(engine_class, make, probe, state):
    calls = []

    class Lazy(engine_class):
        def _load_funasr_model(self):
            probe.record("load")
            calls.append(self)
            return super()._load_funasr_model()

    e = make(Lazy)
    if state == "absent":
        del e._funasr_model
    else:
        e._funasr_model = None
    out = e._transcribe_with_funasr(f32(), "zh")
    assert calls == [e]
    names = [ev[0] for ev in probe.events]
    assert names.index("load") < names.index("generate")
    assert probe.of("generate")[0][1] is e._funasr_model
    assert out == [{"text": "ok", "language": "zh"}]
    e._transcribe_with_funasr(f32(), "zh")
    assert calls == [e]


def test_loaded_model_is_used_without_loading(engine_class, make, probe, toolkit_model):
    class NoLoad(engine_class):
        def _load_funasr_model(self):
            raise AssertionError("must not load")

    make(NoLoad)._transcribe_with_funasr(f32(), "zh")
    assert probe.of("generate")[0][1] is toolkit_model


def test_real_lazy_load_goes_through_the_cache(make, probe, mod):
    e = make()
    del e._funasr_model
    e._transcribe_with_funasr(f32(), "en")
    assert e._is_loaded is True
    assert list(mod._Zorvan3ASR17BMixin._funasr_model_cache.values()) == [e._funasr_model]


# ---- audio ----


def test_float32_audio_is_passed_as_the_same_object(make, probe):
    audio = f32()
    make()._transcribe_with_funasr(audio, "zh")
    assert generate_kwargs(probe)[0][1] is audio


@pytest.mark.parametrize("dtype", [np.int16, np.float64, np.int32])
def test_other_audio_is_cast_without_rescaling(make, probe, dtype):
    audio = np.array([1, -2, 300, 32767], dtype=dtype)
    make()._transcribe_with_funasr(audio, "zh")
    (name, sent) = generate_kwargs(probe)[0]
    assert name == "input" and sent.dtype == np.float32
    np.testing.assert_array_equal(sent, np.array([1.0, -2.0, 300.0, 32767.0], np.float32))


def test_float32_type_is_read_from_the_module_global(make, probe, mod, monkeypatch):
    monkeypatch.setattr(mod, "np", types.SimpleNamespace(float32=np.float64))
    audio = f32()
    make()._transcribe_with_funasr(audio, "zh")
    assert generate_kwargs(probe)[0][1].dtype == np.float64


def test_audio_conversion_uses_dtype_and_astype_only(make, probe):
    class Audio:
        dtype = "int16"

        def astype(self, *args, **kwargs):
            probe.record("astype", args, kwargs)
            return "converted"

    make()._transcribe_with_funasr(Audio(), "zh")
    assert probe.of("astype") == [("astype", (np.float32,), {})]
    assert generate_kwargs(probe)[0] == ("input", "converted")


def test_dtype_comparison_follows_each_call(make, probe, mod, monkeypatch):
    # Float32 arrays first, so that their answer is the one the module has
    # seen last; then everything that must still be compared afresh.
    engine = make()
    sent = lambda: probe.of("generate")[-1][2][0][1]
    for _ in range(3):
        engine._transcribe_with_funasr(f32(), "zh")
    engine._transcribe_with_funasr(np.zeros(4, np.float64), "zh")
    assert sent().dtype == np.float32
    engine._transcribe_with_funasr(np.zeros(4, np.dtype(">f4")), "zh")  # big-endian float32
    assert sent().dtype == np.float32 and sent().dtype.isnative

    compared = []

    class Dtype:
        def __ne__(self, other):
            compared.append(other)
            return len(compared) % 2 == 0

    class Audio:
        dtype = Dtype()

        def astype(self, t):
            return f32()

    for _ in range(4):
        engine._transcribe_with_funasr(Audio(), "zh")
    assert compared == [np.float32] * 4

    monkeypatch.setattr(mod, "np", types.SimpleNamespace(float32=np.float64))
    engine._transcribe_with_funasr(f32(), "zh")
    assert sent().dtype == np.float64


@pytest.mark.parametrize("rebind", ["the np global", "np.float32"])
def test_float32_is_read_again_for_astype(make, probe, mod, monkeypatch, rebind):
    # A dtype comparison may run code that changes what np.float32 is; the
    # conversion then asks for the type of that moment.
    stand_in = types.ModuleType("numpy_stand_in")
    stand_in.float32 = np.float32
    monkeypatch.setattr(mod, "np", stand_in)
    engine = make()
    engine._transcribe_with_funasr(np.zeros(4, np.float64), "zh")  # both reads warm
    later = type("LaterFloat32", (), {})
    compared, converted = [], []

    class Dtype:
        def __ne__(self, other):
            compared.append(other)
            if rebind == "np.float32":
                stand_in.float32 = later
            else:
                replacement = types.ModuleType("numpy_replacement")
                replacement.float32 = later
                mod.np = replacement
            return True

    class Audio:
        dtype = Dtype()

        def astype(self, t):
            converted.append(t)
            return f32()

    engine._transcribe_with_funasr(Audio(), "zh")
    assert compared == [np.float32] and converted == [later]


# ---- generation keywords ----


@pytest.mark.parametrize(
    "attrs, language, output_timestamp, expected",
    [
        ({}, "zh", None, [("language", "zh"), ("output_timestamp", True)]),
        ({}, "zh", True, [("language", "zh"), ("output_timestamp", True)]),
        ({}, "zh", False, [("language", "zh")]),
        ({}, "", None, [("output_timestamp", True)]),
        ({}, "", False, []),
        ({"preset_spk_num": 3}, "en", None, [("language", "en"), ("output_timestamp", True)]),
        ({"enable_spk": True}, "zh", None, [("language", "zh")]),
        ({"enable_spk": True}, "zh", True, [("language", "zh")]),
        ({"enable_spk": True, "preset_spk_num": 3}, "", None, [("preset_spk_num", 3)]),
        ({"enable_spk": True, "preset_spk_num": 2.5}, "ZH", True, [("language", "ZH"), ("preset_spk_num", 2.5)]),
        ({"enable_spk": True, "preset_spk_num": 0}, "zh", None, [("language", "zh")]),
        ({"enable_spk": True, "preset_spk_num": -1}, "zh", None, [("language", "zh")]),
        ({"enable_spk": True, "preset_spk_num": None}, "zh", None, [("language", "zh")]),
        ({"enable_spk": "yes", "preset_spk_num": True}, "zh", None, [("language", "zh"), ("preset_spk_num", True)]),
    ],
)
def test_generation_keywords(make, probe, attrs, language, output_timestamp, expected):
    audio = f32()
    out = make(**attrs)._transcribe_with_funasr(audio, language, output_timestamp)
    assert generate_kwargs(probe) == [("input", audio)] + expected
    assert out == [{"text": "ok", "language": dict(expected).get("language", "")}]


def test_generate_result_is_converted_through_the_instance(engine_class, make, probe):
    results = [{"text": "a"}]
    converted = [{"converted": True}]
    seen = []

    class Conv(engine_class):
        def _convert_funasr_results(self, funasr_results):
            seen.append(funasr_results)
            return converted

    probe.hooks["generate"] = lambda model, **kw: results
    assert make(Conv)._transcribe_with_funasr(f32(), "zh") is converted
    assert seen[0] is results


def test_conversion_result_must_be_a_list_or_none(engine_class, make):
    class Conv(engine_class):
        def _convert_funasr_results(self, funasr_results):
            return ("not", "a list")

    with pytest.raises(TypeError, match=r"^Expected list, got tuple$"):
        make(Conv)._transcribe_with_funasr(f32(), "zh")

    class NoneConv(engine_class):
        def _convert_funasr_results(self, funasr_results):
            return None

    assert make(NoneConv)._transcribe_with_funasr(f32(), "zh") is None


def test_generate_result_that_is_not_a_list_fails_conversion(make, probe):
    probe.hooks["generate"] = lambda model, **kw: ({"text": "x"},)
    with pytest.raises(TypeError) as info:
        make()._transcribe_with_funasr(f32(), "zh")
    assert str(info.value) == (
        "Argument 'funasr_results' has incorrect type (expected list, got tuple)"
    )


# ---- failures outside the guarded call ----


def test_failures_before_generate_propagate_without_fallback(engine_class, make, probe):
    with pytest.raises(AttributeError):
        make()._transcribe_with_funasr(object(), "zh")
    with pytest.raises(TypeError, match="'>' not supported"):
        make(enable_spk=True, preset_spk_num="2")._transcribe_with_funasr(f32(), "zh")

    class LoadFails(engine_class):
        def _load_funasr_model(self):
            raise RuntimeError(PADDING)

    with pytest.raises(RuntimeError):
        make(LoadFails, _funasr_model=None)._transcribe_with_funasr(f32(), "zh")
    assert probe.of("generate") == [] and probe.of("log") == [] and probe.of("inference") == []


def test_wrong_language_type_is_refused_before_anything(engine_class, make, probe):
    class NoLoad(engine_class):
        def _load_funasr_model(self):
            probe.record("load")

    with pytest.raises(TypeError, match=r"Argument 'language' has incorrect type \(expected str, got NoneType\)"):
        make(NoLoad, _funasr_model=None)._transcribe_with_funasr(f32(), None)
    assert probe.events == []


# ---- the fallback ----


@pytest.mark.parametrize(
    "attrs, language, output_timestamp, effective",
    [
        ({}, "zh", None, True),
        ({}, "", False, False),
        ({"enable_spk": True, "preset_spk_num": 4}, "", None, False),
        ({"enable_spk": True}, "ja", True, True),
    ],
)
def test_padding_error_falls_back_to_direct_inference(
    make, probe, toolkit_model, attrs, language, output_timestamp, effective
):
    padding_error(probe)
    audio = np.array([1, 2], dtype=np.int16)
    out = make(**attrs)._transcribe_with_funasr(audio, language, output_timestamp)
    assert out == [{"text": "fallback", "language": language}]
    (gen,) = probe.of("generate")
    (inf,) = probe.of("inference")
    assert inf[1] is toolkit_model.model
    sent = gen[2][0][1]
    assert [(k, v) for k, v in inf[2]] == [
        ("data_in", sent),
        ("key", ["fallback"]),
        ("language", language),
        ("output_timestamp", effective),
    ]
    assert inf[2][0][1] is sent and sent.dtype == np.float32
    assert probe.of("log") == [("log", "warning", WARNING_PREFIX + PADDING)]
    names = [ev[0] for ev in probe.events]
    assert names == ["generate", "log", "inference"]


class PaddingSubclass(RuntimeError):
    pass


@pytest.mark.parametrize(
    "exc",
    [
        RuntimeError("Padding size should be less"),
        PaddingSubclass("x: Padding size should be less than y"),
        NotImplementedError("Padding size should be less"),  # a RuntimeError subclass
        RuntimeError("bad", "Padding size should be less"),  # str() of several args
    ],
)
def test_any_runtime_error_with_the_marker_falls_back(make, probe, exc):
    padding_error(probe, exc)
    out = make()._transcribe_with_funasr(f32(), "zh")
    assert out == [{"text": "fallback", "language": "zh"}]
    assert probe.of("log") == [("log", "warning", WARNING_PREFIX + str(exc))]


@pytest.mark.parametrize(
    "exc",
    [
        RuntimeError("padding size should be less"),
        RuntimeError("Padding size should be"),
        RuntimeError("CUDA out of memory"),
        ValueError("Padding size should be less"),
        KeyError("Padding size should be less"),
    ],
)
def test_other_errors_of_generate_propagate_as_the_same_object(make, probe, exc):
    padding_error(probe, exc)
    with pytest.raises(type(exc)) as info:
        make()._transcribe_with_funasr(f32(), "zh")
    assert info.value is exc
    # The traceback still reaches into the toolkit's frame.
    frames = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert "generate" in frames
    assert probe.of("log") == [] and probe.of("inference") == []


def test_error_text_with_odd_str_is_used_as_str_gives_it(make, probe):
    class Odd(RuntimeError):
        def __str__(self):
            return "wrapped: Padding size should be less (odd)"

    padding_error(probe, Odd("plain"))
    make()._transcribe_with_funasr(f32(), "zh")
    assert probe.of("log") == [
        ("log", "warning", WARNING_PREFIX + "wrapped: Padding size should be less (odd)")
    ]


def test_failing_str_of_the_error_propagates_in_its_context(make, probe):
    class Odd(RuntimeError):
        def __str__(self):
            raise LookupError("no text")

    err = padding_error(probe, Odd())
    with pytest.raises(LookupError) as info:
        make()._transcribe_with_funasr(f32(), "zh")
    assert info.value.__context__ is err


def test_fallback_reads_the_model_again(make, probe, toolkit_model):
    from funasr import FakeToolkitModel

    replacement = FakeToolkitModel({})
    e = make()

    def generate(model, **kw):
        e._funasr_model = replacement
        raise RuntimeError(PADDING)

    probe.hooks["generate"] = generate
    e._transcribe_with_funasr(f32(), "zh")
    assert probe.of("generate")[0][1] is toolkit_model
    assert probe.of("inference")[0][1] is replacement.model


def test_fallback_runs_while_the_padding_error_is_handled(make, probe):
    err = padding_error(probe)
    inside = []

    def inference(inner, **kw):
        inside.append(sys.exception())
        return ([], None)

    probe.hooks["inference"] = inference
    try:
        raise LookupError("outer")
    except LookupError as outer:
        assert make()._transcribe_with_funasr(f32(), "zh") == []
        # The handled exception is the caller's again afterwards.
        assert sys.exception() is outer
    assert inside == [err]
    assert sys.exception() is None


def test_fallback_inside_a_generator_leaves_its_exception_state_alone(make, probe):
    padding_error(probe)
    e = make()

    def steps():
        yield e._transcribe_with_funasr(f32(), "zh")
        yield sys.exception()

    try:
        raise LookupError("outer")
    except LookupError:
        g = steps()
        next(g)
    # Resumed outside the except clause, the generator handles nothing.
    assert next(g) is None


def test_fallback_inside_a_generator_keeps_the_exception_it_handles(make, probe):
    # The caller throws the exception it is handling into a generator, which
    # catches it: the generator's entry then holds that very object. After a
    # fallback run in there, it still does: resumed outside the caller's
    # except clause, the generator re-raises it with a bare raise.
    padding_error(probe)
    e = make()

    def steps():
        try:
            yield
        except LookupError:
            yield e._transcribe_with_funasr(f32(), "zh")
            yield sys.exception()
            raise

    g = steps()
    next(g)
    thrown = LookupError("outer")
    try:
        raise thrown
    except LookupError:
        assert type(g.throw(thrown)) is list
    assert next(g) is thrown
    with pytest.raises(LookupError) as info:
        next(g)
    assert info.value is thrown


@pytest.mark.parametrize("path", ["generate", "fallback", "reraise", "unpack"])
def test_no_references_are_leaked(make, probe, toolkit_model, path):
    audio = f32()
    language = "-".join(["zh", str(id(audio))])  # not an immortal constant
    results = [{"text": "t"}]
    e = make(enable_spk=True, preset_spk_num=2)

    def generate(model, **kw):
        if path == "generate":
            return results
        raise RuntimeError(PADDING if path != "reraise" else "other")

    probe.hooks["generate"] = generate
    probe.hooks["inference"] = lambda inner, **kw: (results,) if path == "unpack" else (results, 0)
    watched = (audio, language, e, toolkit_model, results)

    def run(n):
        for _ in range(n):
            try:
                e._transcribe_with_funasr(audio, language, True)
            except (RuntimeError, ValueError):
                pass
            probe.events.clear()

    run(10)
    gc.collect()  # garbage of earlier tests may still hold some of these
    before = [sys.getrefcount(o) for o in watched]
    run(200)
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before


class Boom(Exception):
    pass


def raiser(exc):
    def raise_it(*args, **kwargs):
        raise exc

    return raise_it


@pytest.mark.parametrize("stage", ["log", "model", "inference", "convert"])
def test_errors_on_the_fallback_carry_the_padding_error_as_context(
    engine_class, make, probe, stage
):
    err = padding_error(probe)
    boom = Boom(stage)

    class Conv(engine_class):
        def _convert_funasr_results(self, funasr_results):
            if stage == "convert":
                raise boom
            return funasr_results

    e = make(Conv)
    if stage == "log":
        probe.hooks["log"] = raiser(boom)
    elif stage == "model":
        # A toolkit model without the inner `model`: the attribute read fails.
        e._funasr_model = types.SimpleNamespace(generate=raiser(err))
    elif stage == "inference":
        probe.hooks["inference"] = raiser(boom)
    with pytest.raises((Boom, AttributeError)) as info:
        e._transcribe_with_funasr(f32(), "zh")
    if stage != "model":
        assert info.value is boom
    assert info.value.__context__ is err
    assert probe.of("log")[:1] == [("log", "warning", WARNING_PREFIX + PADDING)]


class ListSub(list):
    pass


@pytest.mark.parametrize(
    "first, message, noted",
    [
        (ListSub(), "Argument 'funasr_results' has incorrect type (expected list, got ListSub)", True),
        (("x",), "Argument 'funasr_results' has incorrect type (expected list, got tuple)", False),
    ],
    ids=["subclass-with-note", "tuple"],
)
def test_refused_fallback_result_carries_the_padding_error_as_context(make, probe, first, message, noted):
    err = padding_error(probe)
    probe.hooks["inference"] = lambda inner, **kw: (first, None)
    with pytest.raises(TypeError) as info:
        make()._transcribe_with_funasr(f32(), "zh")
    assert str(info.value) == message
    assert (getattr(info.value, "__notes__", None) is not None) is noted
    assert info.value.__context__ is err


def endless():
    while True:
        yield []


@pytest.mark.parametrize(
    "result, message",
    [
        (([],), "need more than 1 value to unpack"),
        ((), "need more than 0 values to unpack"),
        (iter([]), "need more than 0 values to unpack"),
        (([], 1, 2), "too many values to unpack (expected 2)"),
        ([[], 1, 2, 3], "too many values to unpack (expected 2)"),
        (endless(), "too many values to unpack (expected 2)"),
    ],
)
def test_inference_result_must_unpack_into_two(make, probe, result, message):
    err = padding_error(probe)
    probe.hooks["inference"] = lambda inner, **kw: result
    with pytest.raises(ValueError) as info:
        make()._transcribe_with_funasr(f32(), "zh")
    assert str(info.value) == message
    assert info.value.__context__ is err


def test_non_iterable_inference_result_is_refused_as_unpacking_refuses_it(make, probe):
    err = padding_error(probe)
    probe.hooks["inference"] = lambda inner, **kw: 7
    with pytest.raises(TypeError) as info:
        make()._transcribe_with_funasr(f32(), "zh")
    assert str(info.value) == "cannot unpack non-iterable int object"
    assert info.value.__context__ is err


@pytest.mark.parametrize(
    "make_pair",
    [
        lambda first: (first, {"meta": 1}),
        lambda first: [first, None],
        lambda first: iter([first, "x"]),
        lambda first: (x for x in (first, 0)),
    ],
)
def test_first_item_of_any_pair_is_converted(engine_class, make, probe, make_pair):
    padding_error(probe)
    first = [{"text": "t", "language": "l"}]
    seen = []

    class Conv(engine_class):
        def _convert_funasr_results(self, funasr_results):
            seen.append(funasr_results)
            return ["converted"]

    probe.hooks["inference"] = lambda inner, **kw: make_pair(first)
    assert make(Conv)._transcribe_with_funasr(f32(), "zh") == ["converted"]
    assert seen[0] is first


def test_fallback_first_item_that_is_not_a_list_fails_conversion(make, probe):
    padding_error(probe)
    probe.hooks["inference"] = lambda inner, **kw: ((), None)
    with pytest.raises(TypeError, match=r"expected list, got tuple"):
        make()._transcribe_with_funasr(f32(), "zh")


def test_no_retry_after_a_fallback(make, probe):
    padding_error(probe)
    e = make()
    e._transcribe_with_funasr(f32(), "zh")
    del probe.hooks["generate"]
    assert e._transcribe_with_funasr(f32(), "zh") == [{"text": "ok", "language": "zh"}]
    assert len(probe.of("generate")) == 2 and len(probe.of("inference")) == 1
