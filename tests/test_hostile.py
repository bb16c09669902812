"""Hostile input: objects whose protocols raise, lie or mutate what is being
read; subclasses where exact types are tested; toolkit results of the wrong
shape; odd audio; host overrides and attributes replaced by odd objects;
module globals rebound or deleted; class attributes replaced on a subclass.

Every case names the exception it must raise (the one the description
names, or the interpreter's own) and shows that the engine it ran on stays
usable. The cases run in child interpreters, so a crash or a hang fails the
case it happened in: a batch of cases runs per child, each under a watchdog,
and a child that dies is restarted after the case that killed it.
"""

import builtins
import gc
import json
import math
import sys
import threading
import types
from pathlib import Path

import pytest

from conftest import interpreter_message

TESTS = Path(__file__).resolve().parent
MARK = "@@hostile "
CASE_SECONDS = 20  # a case still running then counts as hung

MODEL = "Zorvan/Zorvan3-ASR-1.7B"
OK = [{"text": "ok", "language": "zh"}]

CASES = {}


def case(expected):
    """Registers a case: a function (m, probe) -> observations, compared as
    JSON with `expected`."""

    def register(fn):
        assert fn.__name__ not in CASES
        CASES[fn.__name__] = (fn, expected)
        return fn

    return register


# ---------------------------------------------------------------------------
# helpers, run inside the child


def outcome(fn, *args, **kwargs):
    """["ok", value] or [exception type name, text] (+ number of notes)."""
    try:
        value = fn(*args, **kwargs)
    except BaseException as exc:  # the cases include non-Exception ones
        got = [type(exc).__name__, str(exc)]
        if getattr(exc, "__notes__", None):
            got.append(len(exc.__notes__))
        return got
    return ["ok", plain(value)]


def plain(value):
    """A JSON-able picture of a result."""
    np = sys.modules["numpy"]
    if isinstance(value, np.ndarray):
        return f"array{value.shape}:{value.dtype}"
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return type(value).__name__


def zeros(n, dtype=None):
    np = sys.modules["numpy"]
    return np.zeros(n, dtype or np.float32)


def offline(m, **kw):
    return m.Zorvan3ASR17BOfflineASR(**kw)


def stream(m, cls=None, **kw):
    return (cls or m.Zorvan3ASR17BStreamASR)(**kw)


def buffer_state(eng):
    return [plain(eng.audio_buffer), plain(eng._buffer_total)]


def consistent(eng):
    """The buffer invariant: a list of chunks whose lengths add up to the count."""
    return type(eng.audio_buffer) is list and eng._buffer_total == sum(len(c) for c in eng.audio_buffer)


def usable(eng, probe):
    """Takes the hostility away (hooks) and runs the engine normally."""
    probe.hooks.clear()
    if hasattr(eng, "audio_buffer"):
        eng.reset()
        n = eng.streaming_segment_samples
        got = eng.stream_generate(zeros(n))
        return got == OK and eng.audio_buffer == [] and eng._buffer_total == 0 and eng.transcribe(zeros(8)) == OK
    return eng.transcribe(zeros(8)) == OK and eng.stream_generate(zeros(8), True) == OK


def generating(probe, value=None, raises=None):
    """A toolkit `generate` returning `value` (called with the keywords when
    callable) or raising `raises`."""

    def hook(model, **kw):
        if raises is not None:
            raise raises
        return value(**kw) if callable(value) else value

    probe.hooks["generate"] = hook


def padding_error():
    return RuntimeError("Padding size should be less than the corresponding input dimension")


class Boom(Exception):
    pass


def attempt_transcribe(m, probe, results, **kw):
    """An offline transcription whose toolkit returns `results`; the outcome,
    and whether the engine works afterwards."""
    eng = offline(m, **kw)
    generating(probe, results)
    got = outcome(eng.transcribe, zeros(8))
    return [got, usable(eng, probe)]


# ---------------------------------------------------------------------------
# toolkit results read through `get`, truth, length, iteration


class GetRaises:
    def get(self, key, default=None):
        raise Boom("get boom")


class GetSeven:
    def get(self, key, default=None):
        return 7


@case([["Boom", "get boom"], True])
def result_get_raises(m, probe):
    return attempt_transcribe(m, probe, [GetRaises()])


@case([["TypeError", interpreter_message(lambda: iter(5))], True])
def result_get_returns_wrong_types(m, probe):
    # "text" and "language" take the 7 as they come; a true 7 as
    # "sentence_info" is then iterated.
    return attempt_transcribe(m, probe, [GetSeven()])


@case([["ok", [{"text": "first", "language": ""}]], True])
def result_get_empties_the_results_list(m, probe):
    results = []

    class Emptier(dict):
        def get(self, key, default=None):
            results.clear()  # drops the other results, the last references to them
            gc.collect()
            return dict.get(self, key, default)

    results.extend([Emptier(text="first"), {"text": "second"}, {"text": "third"}])
    return attempt_transcribe(m, probe, lambda **kw: results)


@case([["ok", [{"text": "X", "language": "X"}]], True])
def result_dict_subclass_get_is_used(m, probe):
    class Shadow(dict):
        def get(self, key, default=None):
            return "X" if key in ("text", "language") else None

    return attempt_transcribe(m, probe, [Shadow(text="real", language="real", timestamp=[1])])


class BoolRaises:
    def __bool__(self):
        raise Boom("bool boom")


class BoolReturnsInt:
    def __bool__(self):
        return 2


class LenRaises:
    def __len__(self):
        raise Boom("len boom")


class LenReturns:
    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n


@case([["Boom", "bool boom"], True])
def sentence_info_bool_raises(m, probe):
    return attempt_transcribe(m, probe, [{"text": "t", "sentence_info": BoolRaises()}])


@case([["Boom", "bool boom"], True])
def timestamp_bool_raises(m, probe):
    return attempt_transcribe(m, probe, [{"text": "t", "timestamp": BoolRaises()}])


@case([["Boom", "bool boom"], True])
def sentence_text_bool_raises(m, probe):
    return attempt_transcribe(m, probe, [{"sentence_info": [{"text": BoolRaises()}]}])


@case([["TypeError", interpreter_message(lambda: bool(BoolReturnsInt()))], True])
def timestamp_bool_returns_int(m, probe):
    return attempt_transcribe(m, probe, [{"timestamp": BoolReturnsInt()}])


@case([["Boom", "len boom"], True])
def sentence_info_len_raises(m, probe):
    return attempt_transcribe(m, probe, [{"sentence_info": LenRaises()}])


@case([["TypeError", "'str' object cannot be interpreted as an integer"], True])
def sentence_info_len_returns_text(m, probe):
    return attempt_transcribe(m, probe, [{"sentence_info": LenReturns("x")}])


@case([["ValueError", "__len__() should return >= 0"], True])
def sentence_info_len_negative(m, probe):
    return attempt_transcribe(m, probe, [{"sentence_info": LenReturns(-1)}])


@case([["ok", ["s0", "s1", "s2", "s3"]], True])
def sentence_info_that_grows_while_read(m, probe):
    sentences = []

    class Growing(dict):
        def get(self, key, default=None):
            if key == "text" and len(sentences) < 4:
                sentences.append(Growing(text=f"s{len(sentences)}"))
            return dict.get(self, key, default)

    sentences.append(Growing(text="s0"))
    eng = offline(m)
    generating(probe, [{"sentence_info": sentences}])
    got = outcome(lambda: [e["text"] for e in eng.transcribe(zeros(8))[0]["sentence_info"]])
    return [got, usable(eng, probe)]


@case([["ok", ["only"]], True])
def sentence_element_empties_its_list(m, probe):
    sentences = []

    class Leaving(dict):
        def get(self, key, default=None):
            sentences.clear()  # this element's last reference, but for the reader's
            gc.collect()
            return dict.get(self, key, default)

    sentences.extend([Leaving(text="only"), Leaving(text="gone")])
    eng = offline(m)
    generating(probe, [{"sentence_info": sentences}])
    got = outcome(lambda: [e["text"] for e in eng.transcribe(zeros(8))[0]["sentence_info"]])
    return [got, usable(eng, probe)]


@case([["ok", ["from-iter"]], True])
def sentence_info_list_subclass_iterates_its_way(m, probe):
    class Odd(list):
        def __iter__(self):
            return iter([{"text": "from-iter"}])

    eng = offline(m)
    generating(probe, [{"sentence_info": Odd([{"text": "stored"}])}])
    got = outcome(lambda: [e["text"] for e in eng.transcribe(zeros(8))[0]["sentence_info"]])
    return [got, usable(eng, probe)]


@case([["KeyError", "'mid-way'"], True])
def sentence_info_iterator_raises(m, probe):
    def sentences():
        yield {"text": "a"}
        raise KeyError("mid-way")

    return attempt_transcribe(m, probe, lambda **kw: [{"sentence_info": sentences()}])


@case(
    {
        "int": [["AttributeError", "'int' object has no attribute 'get'"], True],
        "none": [["AttributeError", "'NoneType' object has no attribute 'get'"], True],
        "str": [["AttributeError", "'str' object has no attribute 'get'"], True],
        "sentence": [["AttributeError", "'int' object has no attribute 'get'"], True],
    }
)
def results_that_are_not_dicts(m, probe):
    return {
        "int": attempt_transcribe(m, probe, [1]),
        "none": attempt_transcribe(m, probe, [{"text": "a"}, None]),
        "str": attempt_transcribe(m, probe, ["text"]),
        "sentence": attempt_transcribe(m, probe, [{"sentence_info": [3]}]),
    }


# ---------------------------------------------------------------------------
# generate returning the wrong shape


def funasr_type_error(got, notes=None):
    text = f"Argument 'funasr_results' has incorrect type (expected list, got {got})"
    return ["TypeError", text] + ([notes] if notes else [])


@case(
    {
        "tuple": [funasr_type_error("tuple"), True],
        "none": [funasr_type_error("NoneType"), True],
        "subclass": [funasr_type_error("Results", 1), True],
        "generator": [funasr_type_error("generator"), True],
    }
)
def generate_returns_no_list(m, probe):
    class Results(list):
        pass

    return {
        "tuple": attempt_transcribe(m, probe, ({"text": "a"},)),
        "none": attempt_transcribe(m, probe, lambda **kw: None),
        "subclass": attempt_transcribe(m, probe, Results([{"text": "a"}])),
        "generator": attempt_transcribe(m, probe, lambda **kw: (r for r in [{"text": "a"}])),
    }


@case([["AttributeError", "'int' object has no attribute 'get'"], [[], 0], True, True])
def stream_segment_with_non_dict_results(m, probe):
    # The failed segment's audio is dropped; the count matches what is left.
    eng = stream(m)
    generating(probe, [5])
    got = outcome(eng.stream_generate, zeros(48000))
    return [got, buffer_state(eng), consistent(eng), usable(eng, probe)]


@case([["TypeError", interpreter_message(lambda: iter(None))], [[], 0], True])
def stream_with_transcription_returning_none(m, probe):
    class NoneTranscriber(m.Zorvan3ASR17BStreamASR):
        def _transcribe_with_funasr(self, audio, language, output_timestamp=None):
            return None

    eng = NoneTranscriber()
    got = outcome(eng.stream_generate, zeros(48000))
    del NoneTranscriber._transcribe_with_funasr
    return [got, buffer_state(eng), usable(eng, probe)]


# ---------------------------------------------------------------------------
# the direct-inference fallback


def attempt_fallback(m, probe, inference):
    eng = offline(m)
    generating(probe, raises=padding_error())
    probe.hooks["inference"] = lambda inner, **kw: inference() if callable(inference) else inference
    got = outcome(eng.transcribe, zeros(8))
    return [got, usable(eng, probe)]


@case(
    {
        "one": [["ValueError", "need more than 1 value to unpack"], True],
        "none": [["ValueError", "need more than 0 values to unpack"], True],
        "three": [["ValueError", "too many values to unpack (expected 2)"], True],
        "not_iterable": [["TypeError", "cannot unpack non-iterable int object"], True],
        "generator": [["ok", [{"text": "g", "language": ""}]], True],
        "first_not_list": [funasr_type_error("tuple"), True],
        "stops_raising": [["Boom", "second item"], True],
    }
)
def inference_returns_odd_shapes(m, probe):
    def stops_raising():
        yield [{"text": "x"}]
        raise Boom("second item")

    return {
        "one": attempt_fallback(m, probe, ([{"text": "x"}],)),
        "none": attempt_fallback(m, probe, ()),
        "three": attempt_fallback(m, probe, ([{"text": "x"}], 1, 2)),
        "not_iterable": attempt_fallback(m, probe, 5),
        "generator": attempt_fallback(m, probe, lambda: (x for x in ([{"text": "g"}], None))),
        "first_not_list": attempt_fallback(m, probe, (({"text": "x"},), None)),
        "stops_raising": attempt_fallback(m, probe, stops_raising),
    }


@case([["KeyError", "'inner'", "RuntimeError"], True])
def fallback_error_has_the_padding_error_as_context(m, probe):
    eng = offline(m)
    generating(probe, raises=padding_error())

    def inference(inner, **kw):
        raise KeyError("inner")

    probe.hooks["inference"] = inference
    try:
        eng.transcribe(zeros(8))
        got = ["ok"]
    except KeyError as exc:
        got = [type(exc).__name__, str(exc), type(exc.__context__).__name__]
    return [got, usable(eng, probe)]


class StrRaises(RuntimeError):
    def __str__(self):
        raise Boom("str boom")


class StrReturnsInt(RuntimeError):
    def __str__(self):
        return 5


@case(
    {
        "str_raises": [["Boom", "str boom", "StrRaises"], True],
        "str_not_text": [["TypeError", interpreter_message(lambda: str(StrReturnsInt())), "StrReturnsInt"], True],
        "base_exception": [["Stop", "", "NoneType"], True],
        "same_object": [True, True],
    }
)
def generate_raises_odd_errors(m, probe):
    def run(error):
        eng = offline(m)
        generating(probe, raises=error)
        try:
            eng.transcribe(zeros(8))
            got = ["ok"]
        except BaseException as exc:
            got = [type(exc).__name__, str(exc), type(exc.__context__).__name__]
        return [got, usable(eng, probe)]

    class Stop(BaseException):
        pass

    other = RuntimeError("padding size should be less")  # other letter case: not the marker
    eng = offline(m)
    generating(probe, raises=other)
    try:
        eng.transcribe(zeros(8))
        same = False
    except RuntimeError as exc:
        same = exc is other
    return {
        "str_raises": run(StrRaises()),
        "str_not_text": run(StrReturnsInt()),
        "base_exception": run(Stop()),
        "same_object": [same, usable(eng, probe)],
    }


@case([["AttributeError", "'Bare' object has no attribute 'model'"], True])
def fallback_on_a_model_without_inner_model(m, probe):
    class Bare:
        def generate(self, **kw):
            raise padding_error()

    eng = offline(m)
    eng.load()
    real = eng._funasr_model
    eng._funasr_model = Bare()
    got = outcome(eng.transcribe, zeros(8))
    eng._funasr_model = real
    return [got, usable(eng, probe)]


# ---------------------------------------------------------------------------
# audio handed to the transcription call


@case(
    {
        "object": [["AttributeError", "'object' object has no attribute 'dtype'"], True, True],
        "list": [["AttributeError", "'list' object has no attribute 'dtype'"], True, True],
        "dtype_raises": [["Boom", "dtype boom"], True, True],
        "dtype_compare_raises": [["Boom", "ne boom"], True, True],
        "compare_result_bool_raises": [["Boom", "bool boom"], True, True],
        "astype_raises": [["ValueError", "could not convert string to float: 'a'"], True, True],
    }
)
def audio_without_a_usable_dtype(m, probe):
    class DtypeRaises:
        @property
        def dtype(self):
            raise Boom("dtype boom")

    class NeRaises:
        def __ne__(self, other):
            raise Boom("ne boom")

    class NeBoolRaises:
        def __ne__(self, other):
            return BoolRaises()

    np = sys.modules["numpy"]

    def run(audio):
        eng = offline(m)
        got = outcome(eng.transcribe, audio)
        loaded = eng._funasr_model is not None  # the model is loaded before the audio is looked at
        return [got, loaded, usable(eng, probe)]

    out = {"object": run(object())}
    out["list"] = run([0.0, 1.0])
    out["dtype_raises"] = run(DtypeRaises())
    out["dtype_compare_raises"] = run(types.SimpleNamespace(dtype=NeRaises()))
    out["compare_result_bool_raises"] = run(types.SimpleNamespace(dtype=NeBoolRaises()))
    out["astype_raises"] = run(np.array(["a"], dtype=object))
    return out


@case(
    {
        "int16": ["float32", [1.0, -2.0, 32767.0], True],
        "float64": ["float32", [0.5, 0.25], True],
        "bool": ["float32", [1.0, 0.0], True],
        "two_d": ["float32", [[1.0, 2.0], [3.0, 4.0]], True],
        "empty": ["float32", [], True],
        "same_object_when_float32": True,
        "astype_returns_text": ["ok", OK],
    }
)
def audio_of_other_dtypes_and_shapes(m, probe):
    np = sys.modules["numpy"]

    def run(audio):
        eng = offline(m)
        seen = []
        generating(probe, lambda **kw: seen.append(kw["input"]) or [{"text": "ok", "language": "zh"}])
        eng.transcribe(audio)
        got = seen[0]
        return [str(got.dtype), got.tolist(), usable(eng, probe)]

    big = np.zeros(20_000_000, np.float32)
    eng = offline(m)
    seen = []
    generating(probe, lambda **kw: seen.append(kw["input"]) or [])
    eng.transcribe(big)

    class TextAstype:
        dtype = "int8"

        def astype(self, dtype):
            return "not audio"

    eng2 = offline(m)
    probe.hooks.clear()
    return {
        "int16": run(np.array([1, -2, 32767], np.int16)),
        "float64": run(np.array([0.5, 0.25])),
        "bool": run(np.array([True, False])),
        "two_d": run(np.array([[1, 2], [3, 4]], np.int32)),
        "empty": run(np.zeros(0, np.float64)),
        "same_object_when_float32": seen[0] is big,
        "astype_returns_text": outcome(eng2.transcribe, TextAstype()),
    }


# ---------------------------------------------------------------------------
# normalize_audio and the chunks the streaming engine buffers


def attempt_normalized(m, probe, normalized, chunk=None):
    eng = stream(m)
    eng.stream_generate(zeros(100))  # something buffered already
    before = buffer_state(eng)
    probe.hooks["normalize_audio"] = lambda audio, *, target_dtype: normalized
    got = outcome(eng.stream_generate, zeros(10) if chunk is None else chunk)
    return [got, buffer_state(eng) == before, usable(eng, probe)]


@case(
    {
        "none": [["TypeError", "object of type 'NoneType' has no len()"], True, True],
        "int": [["TypeError", "object of type 'int' has no len()"], True, True],
        "len_raises": [["Boom", "len boom"], True, True],
        "len_too_big": [["OverflowError", "cannot fit 'int' into an index-sized integer"], True, True],
        "len_negative": [["ValueError", "__len__() should return >= 0"], True, True],
    }
)
def normalize_returns_no_array(m, probe):
    return {
        "none": attempt_normalized(m, probe, None),
        "int": attempt_normalized(m, probe, 5),
        "len_raises": attempt_normalized(m, probe, LenRaises()),
        "len_too_big": attempt_normalized(m, probe, LenReturns(2**70)),
        "len_negative": attempt_normalized(m, probe, LenReturns(-3)),
    }


@case([["AttributeError", "'list' object has no attribute 'dtype'"], [[], 0], True])
def normalize_returns_a_plain_list(m, probe):
    # The list is buffered and cut like an array; the toolkit call then
    # refuses it, and the cut segment is gone from the buffer.
    eng = stream(m)
    probe.hooks["normalize_audio"] = lambda audio, *, target_dtype: [0.0] * 48000
    got = outcome(eng.stream_generate, zeros(1))
    return [got, buffer_state(eng), usable(eng, probe)]


@case(
    {
        "two_d": [["ok", []], True, True],
        "empty": [["ok", []], [["array(100,):float32"], 100], True],
        "float64": [["ok", OK], [[], 0], True],
        "huge": [208, 16000, True, True],
        "same_chunk_twice": [["ok", OK], [[], 0], True],
    }
)
def stream_chunks_of_odd_shapes(m, probe):
    np = sys.modules["numpy"]
    out = {}
    eng = stream(m)
    probe.hooks["normalize_audio"] = lambda audio, *, target_dtype: np.zeros((3, 4), np.float32)
    out["two_d"] = [outcome(eng.stream_generate, None), consistent(eng), usable(eng, probe)]

    eng = stream(m)
    eng.stream_generate(zeros(100))
    out["empty"] = [outcome(eng.stream_generate, zeros(0)), buffer_state(eng), usable(eng, probe)]

    eng = stream(m)
    probe.hooks["normalize_audio"] = lambda audio, *, target_dtype: np.zeros(48000, np.float64)
    out["float64"] = [outcome(eng.stream_generate, None), buffer_state(eng), usable(eng, probe)]

    eng = stream(m)
    got = eng.stream_generate(zeros(10_000_000))
    out["huge"] = [len(got), eng._buffer_total, consistent(eng), usable(eng, probe)]

    eng = stream(m)
    same = zeros(24000)
    probe.hooks["normalize_audio"] = lambda audio, *, target_dtype: same
    eng.stream_generate(None)
    out["same_chunk_twice"] = [outcome(eng.stream_generate, None), buffer_state(eng), usable(eng, probe)]
    return out


# ---------------------------------------------------------------------------
# an overridden _extract_segment


def attempt_extract(m, probe, extract):
    cls = type("Cutter", (m.Zorvan3ASR17BStreamASR,), {"_extract_segment": lambda self, n: extract(self, n)})
    eng = cls()
    got = outcome(eng.stream_generate, zeros(48000))
    after = buffer_state(eng)
    eng.reset()
    # The override keeps working for a plain cut; drop it to test the engine.
    del cls._extract_segment
    return [got, after, usable(eng, probe)]



@case(
    {
        "none": [["TypeError", "cannot unpack non-iterable NoneType object"], ["array(48000,):float32"], 48000],
        "one": [["ValueError", "not enough values to unpack (expected 2, got 1)"], ["array(48000,):float32"], 48000],
        "three": [["ValueError", "too many values to unpack (expected 2)"], ["array(48000,):float32"], 48000],
        # The returned buffer is stored, then counted; one that cannot be
        # counted leaves the count the cut of the counted buffer leaves.
        "buffer_none": [["TypeError", interpreter_message(lambda: iter(None))], None, 0],
        "buffer_tuple": [["ok", OK], [], 0],
        "buffer_text": [["ok", OK], "ab", 2],
        "buffer_with_none": [["TypeError", "object of type 'NoneType' has no len()"], [None], 0],
        "segment_without_len": [["TypeError", "object of type 'object' has no len()"], [], 0],
        "list_pair": [["ok", OK], [], 0],
        "iterator_pair": [["ok", OK], [], 0],
    }
)
def extract_segment_returns_odd_things(m, probe):
    cases = {
        "none": lambda self, n: None,
        "one": lambda self, n: (zeros(n),),
        "three": lambda self, n: (zeros(n), [], None),
        "buffer_none": lambda self, n: (zeros(n), None),
        "buffer_tuple": lambda self, n: (zeros(n), ()),
        "buffer_text": lambda self, n: (zeros(n), "ab"),
        "buffer_with_none": lambda self, n: (zeros(n), [None]),
        "segment_without_len": lambda self, n: (object(), []),
        "list_pair": lambda self, n: [zeros(n), []],
        "iterator_pair": lambda self, n: iter([zeros(n), []]),
    }
    out = {}
    for name, extract in cases.items():
        got, (buffer, total), ok = attempt_extract(m, probe, extract)
        assert ok, name
        out[name] = [got, buffer, total]
    return out


@case([["AttributeError", "'tuple' object has no attribute 'append'"], True])
def buffer_left_as_tuple_by_an_override(m, probe):
    cls = type("Cutter", (m.Zorvan3ASR17BStreamASR,), {"_extract_segment": lambda self, n: (zeros(n), ())})
    eng = cls()
    eng.stream_generate(zeros(48000))
    got = outcome(eng.stream_generate, zeros(10))
    del cls._extract_segment
    return [got, usable(eng, probe)]


# ---------------------------------------------------------------------------
# audio_buffer and _buffer_total replaced by the host


def attempt_attrs(m, probe, **attrs):
    eng = stream(m)
    segment = eng.streaming_segment_samples
    for k, v in attrs.items():
        setattr(eng, k, v)
    got = outcome(eng.stream_generate, zeros(10))
    after = buffer_state(eng)
    eng.streaming_segment_samples = segment
    return [got, after, usable(eng, probe)]


@case(
    {
        # The chunk goes in first; a count it cannot be added to is made
        # afresh from the buffer.
        "total_none": [["TypeError", "unsupported operand type(s) for +=: 'NoneType' and 'int'"],
                       [["array(10,):float32"], 10], True],
        "total_text": [["TypeError", 'can only concatenate str (not "int") to str'],
                       [["array(10,):float32"], 10], True],
        "total_huge": [["ok", OK], [[], 0], True],
        "total_float": [["ok", OK], [[], 0], True],
        "buffer_none": [["AttributeError", interpreter_message(lambda: None.append)], [None, 0], True],
        "buffer_tuple": [["AttributeError", "'tuple' object has no attribute 'append'"], [[], 0], True],
        "buffer_holds_none": [["TypeError", "object of type 'NoneType' has no len()"],
                              [[None, "array(10,):float32"], 48010], True],
        "segment_text": [["TypeError", "'>=' not supported between instances of 'int' and 'str'"],
                         [["array(10,):float32"], 10], True],
    }
)
def buffer_attributes_replaced(m, probe):
    return {
        "total_none": attempt_attrs(m, probe, _buffer_total=None),
        "total_text": attempt_attrs(m, probe, _buffer_total="x"),
        # A count that lies high cuts what is there; the recount heals it.
        "total_huge": attempt_attrs(m, probe, _buffer_total=10**30),
        "total_float": attempt_attrs(m, probe, _buffer_total=1e9),
        "buffer_none": attempt_attrs(m, probe, audio_buffer=None),
        "buffer_tuple": attempt_attrs(m, probe, audio_buffer=()),
        "buffer_holds_none": attempt_attrs(m, probe, audio_buffer=[None], _buffer_total=48000),
        "segment_text": attempt_attrs(m, probe, streaming_segment_samples="x"),
    }


@case([["AttributeError", "'Zorvan3ASR17BStreamASR' object has no attribute '_buffer_total'"],
       [["array(10,):float32"], 10], True])
def buffer_total_deleted(m, probe):
    eng = stream(m)
    del eng._buffer_total
    got = outcome(eng.stream_generate, zeros(10))
    return [got, buffer_state(eng), usable(eng, probe)]


@case([["ok", []], ["chunk", "chunk"], True, True])
def buffer_list_subclass_keeps_its_append(m, probe):
    calls = []

    class Recording(list):
        def append(self, item):
            calls.append("chunk")
            list.append(self, item)

    eng = stream(m)
    eng.audio_buffer = Recording()
    eng.stream_generate(zeros(10))
    got = outcome(eng.stream_generate, zeros(10))
    return [got, calls, consistent(eng) or eng._buffer_total == 20, usable(eng, probe)]


@case([["ok", OK], True, True])
def chunk_length_that_rebinds_the_buffer(m, probe):
    np = sys.modules["numpy"]
    eng = stream(m)

    class Meddling(np.ndarray):
        def __len__(self):
            eng.audio_buffer = []  # the walk goes on over the buffer it started with
            return np.ndarray.__len__(self)

    probe.hooks["normalize_audio"] = lambda audio, *, target_dtype: np.zeros(48000, np.float32).view(Meddling)
    got = outcome(eng.stream_generate, None)
    return [got, eng._buffer_total == sum(len(c) for c in eng.audio_buffer), usable(eng, probe)]


@case(
    {
        "zero": [["ValueError", "streaming_segment_samples must be positive, got 0"], [["array(100,):float32"], 100]],
        "negative": [["ValueError", "streaming_segment_samples must be positive, got -1"],
                     [["array(100,):float32"], 100]],
        "fraction": [["ValueError", "streaming_segment_samples must be positive, got 0.5"],
                     [["array(100,):float32"], 100]],
        "usable": True,
    }
)
def segment_length_replaced_by_non_positive(m, probe):
    # A host that writes a non-positive segment length after construction
    # gets an error, not a segment loop that cuts nothing forever (the
    # watchdog would report that as a hang); the buffer is left as it was.
    out = {}
    for name, value in (("zero", 0), ("negative", -1), ("fraction", 0.5)):
        eng = stream(m)
        eng.streaming_segment_samples = value
        got = outcome(eng.stream_generate, zeros(100))
        out[name] = [got, buffer_state(eng)]
        eng.streaming_segment_samples = 48000
    out["usable"] = usable(eng, probe)
    return out


# ---------------------------------------------------------------------------
# module globals rebound to None or deleted


def with_global(m, name, value, action, delete=False):
    saved = m.__dict__[name]
    try:
        if delete:
            del m.__dict__[name]
        else:
            m.__dict__[name] = value
        return outcome(action)
    finally:
        m.__dict__[name] = saved


@case(
    {
        "np_none": [["AttributeError", "'NoneType' object has no attribute 'float32'"], True],
        "np_deleted": [["NameError", "name 'np' is not defined"], True],
        "np_from_builtins": [["ok", OK], True],
        "resolve_device_none": [["TypeError", "'NoneType' object is not callable"], True],
        "resolve_device_deleted": [["NameError", "name 'resolve_device' is not defined"], True],
        "auto_model_none": [["TypeError", "'NoneType' object is not callable"], True],
        "resolve_cache_deleted": [["NameError", "name 'resolve_modelscope_cache' is not defined"], True],
        "logger_none": [["AttributeError", "'NoneType' object has no attribute 'info'"], True],
        "normalize_none": [["TypeError", "'NoneType' object is not callable"], True],
        "time_none": [["AttributeError", "'NoneType' object has no attribute 'time'"], True],
        "time_deleted": [["NameError", "name 'time' is not defined"], True],
        "logger_debug_missing": [["AttributeError", "'types.SimpleNamespace' object has no attribute 'debug'"], True],
        "np_concatenate_none": [["TypeError", "'NoneType' object is not callable"], True],
    }
)
def module_globals_rebound(m, probe):
    np = sys.modules["numpy"]
    mixin = m._Zorvan3ASR17BMixin

    def fresh_offline(name, value, delete=False):
        mixin._funasr_model_cache.clear()
        eng = offline(m)
        got = with_global(m, name, value, lambda: eng.transcribe(zeros(8)), delete)
        return [got, usable(eng, probe)]

    def fresh_stream(name, value, chunk=10, final=False, delete=False):
        eng = stream(m)
        eng.load()
        got = with_global(m, name, value, lambda: eng.stream_generate(zeros(chunk), final), delete)
        return [got, usable(eng, probe)]

    out = {
        "np_none": fresh_offline("np", None),
        "np_deleted": fresh_offline("np", None, delete=True),
    }
    builtins.np = np
    try:
        out["np_from_builtins"] = fresh_offline("np", None, delete=True)
    finally:
        del builtins.np
    out["resolve_device_none"] = fresh_offline("resolve_device", None)
    out["resolve_device_deleted"] = fresh_offline("resolve_device", None, delete=True)
    out["auto_model_none"] = fresh_offline("AutoModel", None)
    out["resolve_cache_deleted"] = fresh_offline("resolve_modelscope_cache", None, delete=True)
    out["logger_none"] = fresh_offline("logger", None)
    out["normalize_none"] = fresh_stream("normalize_audio", None)
    out["time_none"] = fresh_stream("time", None)
    out["time_deleted"] = fresh_stream("time", None, delete=True)
    out["logger_debug_missing"] = fresh_stream("logger", types.SimpleNamespace(info=print), chunk=48000)
    eng = stream(m)
    eng.stream_generate(zeros(30000))
    no_concatenate = types.SimpleNamespace(float32=np.float32, concatenate=None)
    got = with_global(m, "np", no_concatenate, lambda: eng.stream_generate(zeros(30000)))
    out["np_concatenate_none"] = [got, usable(eng, probe)]
    return out


@case(
    {
        "concatenate": ["A", "A2", "B", "C", "D",
                        ["AttributeError", "module 'fake_np' has no attribute 'concatenate'"]],
        "float32": ["float64", "float32"],
        "clock": [["ok", []], [1, 2]],
        "engine_usable": True,
    }
)
def module_attributes_rebound_between_calls(m, probe):
    # Every use sees the binding of that moment: a global rebound, deleted
    # (then found in builtins), shadowed again, and attributes of the module
    # objects themselves changed between calls.
    np = sys.modules["numpy"]
    seen = []

    def fake_np(tag):
        mod = types.ModuleType("fake_np")
        mod.float32 = np.float32
        mod.zeros = np.zeros
        mod.concatenate = lambda pieces, tag=tag: seen.append(tag) or np.concatenate(pieces)
        return mod

    eng = stream(m)
    eng.load()

    def cut():
        # Two chunks of 30000: the segment joins pieces of both.
        try:
            eng.reset()
            eng.stream_generate(zeros(30000))
            eng.stream_generate(zeros(30000))
        except AttributeError as exc:
            seen.append([type(exc).__name__, str(exc)])

    saved = m.np
    a = fake_np("A")
    m.np = a
    cut()
    a.concatenate = lambda pieces: seen.append("A2") or np.concatenate(pieces)
    cut()
    m.np = fake_np("B")
    cut()
    del m.np
    builtins.np = fake_np("C")
    try:
        cut()
        m.np = d = fake_np("D")
        cut()
    finally:
        del builtins.np
    del d.concatenate
    cut()

    got_dtypes = []
    probe.hooks["generate"] = lambda model, **kw: got_dtypes.append(str(kw["input"].dtype)) or []
    d.float32 = np.float64
    eng.transcribe(zeros(8))
    d.float32 = np.float32
    eng.transcribe(zeros(8))
    m.np = saved

    clock = types.ModuleType("fake_time")
    ticks = []
    clock.time = lambda: ticks.append(1) or 0.0
    m.time = clock
    probe.hooks.clear()
    eng.reset()
    first = outcome(eng.stream_generate, zeros(10))
    clock.time = lambda: ticks.append(2) or 0.0
    eng.stream_generate(zeros(10))
    m.time = sys.modules["time"]
    return {"concatenate": seen, "float32": got_dtypes, "clock": [first, sorted(set(ticks))],
            "engine_usable": usable(eng, probe)}


@case(
    {
        "model_entry_kept": [["AttributeError", "'NoneType' object has no attribute 'info'"], 1, True, 1],
    }
)
def logger_failing_after_the_store(m, probe):
    # The entry stored before the failing log line stays; the next load finds it.
    mixin = m._Zorvan3ASR17BMixin
    mixin._funasr_model_cache.clear()
    eng = offline(m)
    got = with_global(m, "logger", None, eng.load)
    kept = len(mixin._funasr_model_cache)
    ok = usable(eng, probe)
    return {"model_entry_kept": [got, kept, ok, len(probe.of("AutoModel"))]}


@case(
    {
        "rate_none": ["TypeError", "unsupported operand type(s) for *: 'float' and 'NoneType'"],
        "rate_deleted": ["NameError", "name 'SAMPLE_RATE' is not defined"],
        "rate_text": ["TypeError", "can't multiply sequence by non-int of type 'float'"],
        "rate_inf": ["OverflowError", "cannot convert float infinity to integer"],
        "rate_nan": ["ValueError", "cannot convert float NaN to integer"],
        "rate_float": ["ok", 24001],
        "model_type_none": ["AttributeError", "'NoneType' object has no attribute 'ZORVAN3_ASR_17B'"],
        "model_type_deleted": ["NameError", "name 'ModelType' is not defined"],
        "member_without_value": ["AttributeError", "'object' object has no attribute 'value'"],
        "offline_model_type_none": ["AttributeError", "'NoneType' object has no attribute 'ZORVAN3_ASR_17B'"],
        "constructed_after": [True, True],
    }
)
def construction_with_globals_rebound(m, probe):
    make = lambda: stream(m, streaming_segment_sec=1.5).streaming_segment_samples  # noqa: E731
    out = {
        "rate_none": with_global(m, "SAMPLE_RATE", None, make),
        "rate_deleted": with_global(m, "SAMPLE_RATE", None, make, delete=True),
        "rate_text": with_global(m, "SAMPLE_RATE", "x", make),
        "rate_inf": with_global(m, "SAMPLE_RATE", float("inf"), make),
        "rate_nan": with_global(m, "SAMPLE_RATE", float("nan"), make),
        "rate_float": with_global(m, "SAMPLE_RATE", 16000.9, make),
        "model_type_none": with_global(m, "ModelType", None, make),
        "model_type_deleted": with_global(m, "ModelType", None, make, delete=True),
        "member_without_value": with_global(
            m, "ModelType", types.SimpleNamespace(ZORVAN3_ASR_17B=object()), make
        ),
        "offline_model_type_none": with_global(m, "ModelType", None, lambda: offline(m)),
    }
    out["constructed_after"] = [usable(offline(m), probe), usable(stream(m), probe)]
    return out


# ---------------------------------------------------------------------------
# class attributes replaced on a subclass


def engine_subclass(m, **attrs):
    return type("HostEngine", (m.Zorvan3ASR17BOfflineASR,), attrs)


def attempt_load(m, probe, **attrs):
    probe.events.clear()
    cls = engine_subclass(m, **attrs)
    got = outcome(cls().load)
    mixin = m._Zorvan3ASR17BMixin
    return [got, len(probe.of("AutoModel")), mixin._funasr_cache_lock.locked(), len(mixin._funasr_model_cache)]


class EnterRaises:
    def __enter__(self):
        raise Boom("enter boom")

    def __exit__(self, *exc):
        return False


class ExitSuppresses:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return True


class ExitRaises:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        raise Boom("exit boom")


class EnterOnly:
    def __enter__(self):
        return self


class ExitOnly:
    def __exit__(self, *exc):
        return None


def with_statement(manager):
    with manager:
        pass


@case(
    {
        "lock_none": [["TypeError", interpreter_message(lambda: with_statement(None))], 0, False, 0],
        "lock_without_exit": [["TypeError", interpreter_message(lambda: with_statement(EnterOnly()))], 0, False, 0],
        "lock_without_enter": [["TypeError", interpreter_message(lambda: with_statement(ExitOnly()))], 0, False, 0],
        "lock_enter_raises": [["Boom", "enter boom"], 0, False, 0],
        "lock_exit_raises": [["Boom", "exit boom"], 1, False, 0],
        "rlock": [["ok", None], 1, False, 0],
        "cache_none": [["TypeError", interpreter_message(lambda: MODEL in None)], 0, False, 0],
        "cache_list": [["TypeError", interpreter_message(lambda: [][MODEL])], 1, False, 0],
    }
)
def class_attributes_replaced_on_a_subclass(m, probe):
    m._Zorvan3ASR17BMixin._funasr_model_cache.clear()
    return {
        "lock_none": attempt_load(m, probe, _funasr_cache_lock=None),
        "lock_without_exit": attempt_load(m, probe, _funasr_cache_lock=EnterOnly()),
        "lock_without_enter": attempt_load(m, probe, _funasr_cache_lock=ExitOnly()),
        "lock_enter_raises": attempt_load(m, probe, _funasr_cache_lock=EnterRaises()),
        "lock_exit_raises": attempt_load(m, probe, _funasr_cache_lock=ExitRaises(), _funasr_model_cache={}),
        "rlock": attempt_load(m, probe, _funasr_cache_lock=threading.RLock(), _funasr_model_cache={}),
        "cache_none": attempt_load(m, probe, _funasr_cache_lock=threading.Lock(), _funasr_model_cache=None),
        "cache_list": attempt_load(m, probe, _funasr_model_cache=[]),
    }


@case([["ok", True], ["ok", None], 1, True])
def mixin_cache_and_lock_replaced_by_the_host(m, probe):
    # Both are read through the class at every use, so a host that swaps
    # them (on the mixin itself) is followed; the originals are restored.
    mixin = m._Zorvan3ASR17BMixin
    cache, lock = mixin._funasr_model_cache, mixin._funasr_cache_lock
    other = {}
    mixin._funasr_model_cache, mixin._funasr_cache_lock = other, threading.RLock()
    try:
        eng = offline(m)
        got = outcome(lambda: eng.load() or eng._funasr_model is other[next(iter(other))])
        cleared = outcome(m.Zorvan3ASR17BStreamASR.clear_cache_except)
        count = len(probe.of("AutoModel"))
    finally:
        mixin._funasr_model_cache, mixin._funasr_cache_lock = cache, lock
    return [got, cleared, count, other == {} and usable(eng, probe)]


@case([["ok", True], 1, 0, True, True])
def subclass_with_a_cache_of_its_own(m, probe):
    mixin = m._Zorvan3ASR17BMixin
    mixin._funasr_model_cache.clear()
    own = {}
    cls = engine_subclass(m, _funasr_model_cache=own, _funasr_cache_lock=threading.Lock())
    a, b = cls(), cls()
    a.load()
    got = outcome(lambda: b.load() or a._funasr_model is b._funasr_model)
    return [got, len(own), len(mixin._funasr_model_cache), usable(a, probe), usable(offline(m), probe)]


@case([["ok", None], ["ok", None], [["contains", "setitem", "getitem"], ["contains", "getitem"]], True])
def subclass_cache_as_a_dict_subclass(m, probe):
    calls = []

    class Watched(dict):
        def __contains__(self, key):
            calls.append("contains")
            return dict.__contains__(self, key)

        def __setitem__(self, key, value):
            calls.append("setitem")
            dict.__setitem__(self, key, value)

        def __getitem__(self, key):
            calls.append("getitem")
            return dict.__getitem__(self, key)

    cls = engine_subclass(m, _funasr_model_cache=Watched(), _funasr_cache_lock=threading.Lock())
    first = outcome(cls().load)
    seen_first = list(calls)
    calls.clear()
    second = outcome(cls().load)
    return [first, second, [seen_first, list(calls)], usable(cls(), probe)]


@case([["ExitSuppresses", None], "None"])
def lock_that_swallows_the_construction_error(m, probe):
    cls = engine_subclass(m, _funasr_cache_lock=ExitSuppresses(), _funasr_model_cache={})

    def failing(**kw):
        raise Boom("construction failed")

    probe.hooks["AutoModel"] = failing
    got = outcome(cls._get_or_create_funasr_model, {"model_name": MODEL})
    return [[type(cls._funasr_cache_lock).__name__, got[1]], repr(got[1])]


class HashLike:
    """A key that hashes like the text `key` and compares by `eq`."""

    def __init__(self, key, eq):
        self.key = key
        self.eq = eq

    def __hash__(self):
        return hash(self.key)

    def __eq__(self, other):
        return self.eq(other)

    def __ne__(self, other):
        return not self.eq(other)


@case(
    {
        "lookup_eq_raises": [["Boom", "eq boom"], False],
        "clear_ne_raises": [["Boom", "eq boom"], False],
        "ne_deletes_others": [["KeyError", "'b'"], False],
        "lookup_eq_clears": [["ok", True], False],
    }
)
def cache_keys_with_hostile_comparison(m, probe):
    def raising(other):
        raise Boom("eq boom")

    config = {"model_name": MODEL}
    # The key this configuration gives, taken from a cache that records it.
    keys = []

    class Recording(dict):
        def __contains__(self, key):
            keys.append(key)
            return False

    rec = type("Rec", (m._Zorvan3ASR17BMixin,), {"_funasr_model_cache": Recording()})
    rec._get_or_create_funasr_model(dict(config))
    key = keys[0]

    out = {}
    hostile = engine_subclass(m, _funasr_model_cache={HashLike(key, raising): object()},
                              _funasr_cache_lock=threading.Lock())
    got = outcome(hostile._get_or_create_funasr_model, dict(config))
    out["lookup_eq_raises"] = [got, hostile._funasr_cache_lock.locked()]
    got = outcome(hostile.clear_cache_except, "zzz")
    out["clear_ne_raises"] = [got, hostile._funasr_cache_lock.locked()]

    cache = {}

    class Deleter:
        def __hash__(self):
            return 1

        def __eq__(self, other):
            return self is other

        def __ne__(self, other):
            cache.pop("b", None)
            return True

        def __repr__(self):
            return "Deleter"

    deleter = Deleter()
    cache.update({deleter: 1, "b": 2})
    cls = engine_subclass(m, _funasr_model_cache=cache, _funasr_cache_lock=threading.Lock())
    got = outcome(cls.clear_cache_except, "a")
    out["ne_deletes_others"] = [got, cls._funasr_cache_lock.locked()]

    cache2 = {}
    cls2 = engine_subclass(m, _funasr_model_cache=cache2, _funasr_cache_lock=threading.Lock())

    def clearing(other):
        cache2.clear()
        return False

    cache2[HashLike(key, clearing)] = object()
    got = outcome(lambda: cls2._get_or_create_funasr_model(dict(config)) is cache2[key])
    out["lookup_eq_clears"] = [got, cls2._funasr_cache_lock.locked()]
    return out


class Emptier:
    """Code that, once armed, empties every list holding the object it runs
    for, the module's own lists included (found through the collector)."""

    armed = False

    @classmethod
    def run(cls, obj):
        if cls.armed:
            for holder in gc.get_referrers(obj):
                if type(holder) is list:
                    holder.clear()


@case([[["ok", True], 2, []], True])
def cache_key_whose_hash_empties_the_lists_holding_it(m, probe):
    # Deleting a key hashes it; this hash empties the list of keys to remove
    # while the deletions walk it. The walk ends there, as a for loop over
    # that list ends, and nothing is logged for an empty list.
    class Key:
        def __init__(self, n):
            self.n = n

        def __hash__(self):
            Emptier.run(self)
            return self.n

        def __eq__(self, other):
            return self is other

    cache = {Key(n): n for n in range(3)}
    cls = engine_subclass(m, _funasr_model_cache=cache, _funasr_cache_lock=threading.Lock())
    Emptier.armed = True
    try:
        got = outcome(lambda: cls.clear_cache_except() is None)
    finally:
        Emptier.armed = False
    logs = [e[2] for e in probe.of("log")]
    return [[got, len(cache), logs], not cls._funasr_cache_lock.locked()]


@case([[50, [50], [50]], True])
def chunk_length_that_empties_every_list_holding_it(m, probe):
    # The walk of _extract_segment is over the buffer it started with: a
    # chunk's __len__ that empties it (and any list of the module's holding
    # the chunk) ends the walk, and the cut is made of what was read.
    np = sys.modules["numpy"]

    class Emptying(np.ndarray):
        def __len__(self):
            Emptier.run(self)
            return np.ndarray.__len__(self)

    eng = stream(m)
    eng.audio_buffer = [np.zeros(100, np.float32).view(Emptying) for _ in range(2)]
    Emptier.armed = True
    try:
        segment, rest = eng._extract_segment(50)
    finally:
        Emptier.armed = False
    got = [len(segment), [len(c) for c in rest], [len(c) for c in eng.audio_buffer]]
    return [got, usable(eng, probe)]


@case([["ok", True], ["removed"], True])
def config_value_whose_text_clears_the_cache(m, probe):
    mixin = m._Zorvan3ASR17BMixin
    mixin._funasr_model_cache.clear()
    mixin._funasr_model_cache["stale"] = "removed"

    class Name:
        """A model name whose text, taken for the cache key, clears the cache
        (the key is built before the lock is taken)."""

        def __str__(self):
            mixin.clear_cache_except()
            return MODEL

        def __format__(self, format_spec):
            return str(self)

    dropped = dict(mixin._funasr_model_cache)
    got = outcome(lambda: mixin._get_or_create_funasr_model({"model_name": Name()}) is not None)
    return [got, list(dropped.values()), "stale" not in mixin._funasr_model_cache and len(mixin._funasr_model_cache) == 1]


class FormatInt:
    def __format__(self, format_spec):
        return 5


class StrInt:
    def __str__(self):
        return 5


@case(
    {
        "format_raises": [["Boom", "format boom"], 0, False],
        "format_not_text": [["TypeError", interpreter_message(lambda: format(FormatInt()))], 0, False],
        "str_not_text": [["TypeError", interpreter_message(lambda: str(StrInt()))], 0, False],
        "device_raises_resolving": [["Boom", "device boom"], 0, False],
        "key_mutates_config": [["KeyError", "'model_name'"], 0, False],
    }
)
def configuration_values_that_misbehave(m, probe):
    mixin = m._Zorvan3ASR17BMixin

    class FormatRaises:
        def __format__(self, format_spec):
            raise Boom("format boom")

    def run(config, hook=None):
        mixin._funasr_model_cache.clear()
        probe.reset()
        if hook:
            probe.hooks["resolve_device"] = hook
        got = outcome(mixin._get_or_create_funasr_model, config)
        probe.hooks.clear()
        return [got, len(probe.of("AutoModel")), mixin._funasr_cache_lock.locked()]

    config = {"model_name": MODEL}

    def device_hook(d):
        if d == "bad":
            raise Boom("device boom")
        return d

    class Mutating:
        """A key that collides with "device" and empties the configuration
        while it is compared."""

        def __hash__(self):
            return hash("device")

        def __eq__(self, other):
            hostile.clear()
            return False

    hostile = {}
    hostile[Mutating()] = 1
    hostile["model_name"] = MODEL
    out = {
        "format_raises": run({**config, "merge_thr": FormatRaises()}),
        "format_not_text": run({**config, "spk_mode": FormatInt()}),
        "str_not_text": run({**config, "vad_model": StrInt()}),
        "device_raises_resolving": run({**config, "vad_device": "bad"}, device_hook),
    }
    # The first read ("device") empties it; "model_name" is then missing.
    out["key_mutates_config"] = run(hostile)
    return out


# ---------------------------------------------------------------------------
# engine attributes the adapter reads


def attempt_engine_attrs(m, probe, **attrs):
    m._Zorvan3ASR17BMixin._funasr_model_cache.clear()
    eng = offline(m)
    saved = {k: getattr(eng, k) for k in attrs if hasattr(eng, k)}
    for k, v in attrs.items():
        setattr(eng, k, v)
    got = outcome(eng.transcribe, zeros(8))
    for k in attrs:
        if k in saved:
            setattr(eng, k, saved[k])
        else:
            delattr(eng, k)
    return [got, usable(eng, probe)]


@case(
    {
        "model_not_a_model": [["AttributeError", "'int' object has no attribute 'generate'"], True],
        "enable_spk_bool_raises": [["Boom", "bool boom"], True],
        "preset_compare_raises": [["TypeError", "'>' not supported between instances of 'str' and 'int'"], True],
        "dtype_none": [["AttributeError", "'NoneType' object has no attribute 'lower'"], True],
        "dtype_lower_unhashable": [["TypeError", interpreter_message(lambda: {}.get([]))], True],
        "spk_mode_eq_raises": [["Boom", "eq boom"], True],
        "model_name_missing": [["AttributeError", "'Zorvan3ASR17BOfflineASR' object has no attribute 'model_name'"],
                               True],
        "cb_model_raises": [["Boom", "cb boom"], True],
        "cb_model_attribute_error": [["ok", None], True],
        "language_not_text": [["TypeError", "Argument 'language' has incorrect type (expected str, got NoneType)"],
                              True],
    }
)
def engine_attributes_that_misbehave(m, probe):
    class LowerList:
        def lower(self):
            return []

    class EqRaises:
        def __eq__(self, other):
            raise Boom("eq boom")

        __hash__ = object.__hash__

    class Cluster:
        def __init__(self, exc):
            self.exc = exc

        @property
        def cb_model(self):
            raise self.exc

    out = {
        "model_not_a_model": attempt_engine_attrs(m, probe, _funasr_model=5),
        "enable_spk_bool_raises": attempt_engine_attrs(m, probe, enable_spk=BoolRaises()),
        "preset_compare_raises": attempt_engine_attrs(m, probe, enable_spk=True, preset_spk_num="3"),
        "dtype_none": attempt_engine_attrs(m, probe, dtype=None),
        "dtype_lower_unhashable": attempt_engine_attrs(m, probe, dtype=LowerList()),
        "spk_mode_eq_raises": attempt_engine_attrs(m, probe, spk_mode=EqRaises()),
    }
    eng = offline(m)
    del eng.model_name
    out["model_name_missing"] = [outcome(eng.load), True]
    eng.model_name = MODEL
    out["model_name_missing"][1] = usable(eng, probe)

    for name, exc in (("cb_model_raises", Boom("cb boom")), ("cb_model_attribute_error", AttributeError("none"))):
        m._Zorvan3ASR17BMixin._funasr_model_cache.clear()
        probe.hooks["AutoModel"] = lambda **kw: Cluster(exc)
        eng = offline(m, enable_spk=True, spk_model="spk")
        got = outcome(eng.load)
        probe.hooks.clear()
        m._Zorvan3ASR17BMixin._funasr_model_cache.clear()
        eng._funasr_model = None
        out[name] = [got, usable(eng, probe)]

    eng = offline(m)
    eng.language = None
    got = outcome(eng.transcribe, zeros(8), "")
    eng.language = "zh"
    out["language_not_text"] = [got, usable(eng, probe)]
    return out


@case(
    {
        "offline_transcribe_tuple": [["TypeError", "Expected list, got tuple"], True],
        "convert_returns_tuple": [["TypeError", "Expected list, got tuple"], True],
        "transcribe_returns_list_subclass": [["TypeError", "Expected list, got Records"], True],
    }
)
def overrides_returning_no_list(m, probe):
    class Records(list):
        pass

    class TupleTranscribe(m.Zorvan3ASR17BOfflineASR):
        def transcribe(self, audio, language="zh", **kw):
            return tuple(super().transcribe(audio, language))

    class SubListTranscribe(m.Zorvan3ASR17BOfflineASR):
        def _transcribe_with_funasr(self, audio, language, output_timestamp=None):
            return Records()

    out = {}
    eng = TupleTranscribe()
    out["offline_transcribe_tuple"] = [outcome(eng.stream_generate, zeros(8)), True]
    eng = offline(m)
    eng._convert_funasr_results = lambda results: tuple(results)
    got = outcome(eng.transcribe, zeros(8))
    del eng._convert_funasr_results
    out["convert_returns_tuple"] = [got, usable(eng, probe)]
    eng = SubListTranscribe()
    out["transcribe_returns_list_subclass"] = [outcome(eng.transcribe, zeros(8)), True]
    return out


# ---------------------------------------------------------------------------
# self and cls of any kind, through the class


def super_refusal(class_name, obj):
    """What super(cls, obj) says, in the running interpreter, of an obj
    that is no instance of a class of that name."""
    cls = type(class_name, (), {})
    return interpreter_message(lambda: super(cls, obj))


def offline_lookalike():
    return type("Zorvan3ASR17BOfflineASR", (), {})()


@case(
    {
        "transcribe_on_object": ["AttributeError", "'object' object has no attribute '_transcribe_with_funasr'"],
        "cache_on_none": ["AttributeError", "'NoneType' object has no attribute '_funasr_cache_lock'"],
        "clear_on_int": ["AttributeError", "type object 'int' has no attribute '_funasr_cache_lock'"],
        "reset_on_int": ["AttributeError", interpreter_message(lambda: setattr(5, "audio_buffer", []))],
        "init_on_int": ["TypeError", super_refusal("Zorvan3ASR17BOfflineASR", 5)],
        "extract_on_object": ["AttributeError", "'object' object has no attribute 'audio_buffer'"],
        "stream_on_object": ["AttributeError", "'object' object has no attribute 'load'"],
        "load_on_none": ["AttributeError", "'NoneType' object has no attribute '_load_funasr_model'"],
        "stream_init_on_offline": ["TypeError", super_refusal("Zorvan3ASR17BStreamASR", offline_lookalike())],
    }
)
def self_and_cls_of_any_kind(m, probe):
    mixin = m._Zorvan3ASR17BMixin
    off, st = m.Zorvan3ASR17BOfflineASR, m.Zorvan3ASR17BStreamASR
    get_or_create = mixin.__dict__["_get_or_create_funasr_model"].__func__
    return {
        "transcribe_on_object": outcome(off.transcribe, object(), zeros(8)),
        "cache_on_none": outcome(get_or_create, None, {"model_name": MODEL}),
        "clear_on_int": outcome(mixin.__dict__["clear_cache_except"].__func__, int),
        "reset_on_int": outcome(st.reset, 5),
        "init_on_int": outcome(off.__init__, 5),
        "extract_on_object": outcome(st._extract_segment, object(), 3),
        "stream_on_object": outcome(st.stream_generate, object(), zeros(8)),
        "load_on_none": outcome(off.load, None),
        "stream_init_on_offline": outcome(st.__init__, offline(m)),
    }


# ---------------------------------------------------------------------------
# arguments: conversions, truth values, exact types


class IndexRaises:
    def __index__(self):
        raise Boom("index boom")


class IndexText:
    def __index__(self):
        return "4"


class IntText:
    def __int__(self):
        return "4"


class FloatOnly:
    def __float__(self):
        return 4.0


class FloatRaises:
    def __float__(self):
        raise Boom("float boom")


class FloatText:
    def __float__(self):
        return "3"


class IndexOnly:
    def __index__(self):
        return 2


def as_double(value):
    """value as a C double, the way the interpreter's float parameters (math's
    functions) take it."""
    return math.copysign(value, 1.0)


@case({"mismatches": [], "real": [["Boom", "float boom"],
                                  ["TypeError", interpreter_message(lambda: as_double(FloatText()))],
                                  ["ok", 32000],
                                  ["TypeError", interpreter_message(lambda: as_double("3.0"))],
                                  ["TypeError", interpreter_message(lambda: as_double(None))]],
        "engines_usable": True})
def numeric_conversions_raise_as_the_interpreter(m, probe):
    # An integer parameter is int() of whatever supports the numeric
    # protocol: the same value, or the same error, as the interpreter gives.
    mismatches = []
    for value in (IndexRaises(), IndexText(), IntText(), FloatOnly(), float("nan"), float("inf"), 3 + 0j,
                  2.0**80, True, 7.9):
        want = outcome(int, value)
        got = outcome(lambda: offline(m, ncpu=value).ncpu)
        if got != want:
            mismatches.append(["ncpu", repr(value), got, want])
        eng = stream(m)
        got = outcome(lambda: eng._extract_segment(value)[1])
        if got != (want if want[0] != "ok" else ["ok", []]):
            mismatches.append(["n_samples", repr(value), got, want])
    real = [outcome(lambda: stream(m, streaming_segment_sec=value).streaming_segment_samples)
            for value in (FloatRaises(), FloatText(), IndexOnly(), "3.0", None)]
    return {"mismatches": mismatches, "real": real,
            "engines_usable": usable(offline(m), probe) and usable(stream(m), probe)}


@case(
    {
        "bool_raises": [["Boom", "bool boom"], 0, True],
        "bool_int": [["TypeError", interpreter_message(lambda: bool(BoolReturnsInt()))], 0, True],
        "len_raises": [["Boom", "len boom"], 0, True],
        "empty_list": [["ok", []], 1, True],
    }
)
def is_final_truth_that_misbehaves(m, probe):
    def run(value):
        m._Zorvan3ASR17BMixin._funasr_model_cache.clear()
        probe.reset()
        eng = stream(m)
        got = outcome(eng.stream_generate, zeros(10), value)
        return [got, len(probe.of("AutoModel")), usable(eng, probe)]

    return {
        "bool_raises": run(BoolRaises()),
        "bool_int": run(BoolReturnsInt()),
        "len_raises": run(LenRaises()),
        "empty_list": run([]),
    }


class Text(str):
    pass


class Mapping(dict):
    pass


@case(
    {
        "language_subclass": ["TypeError", "Argument 'language' has incorrect type (expected str, got Text)", 1],
        "config_subclass": ["TypeError", "Argument 'config' has incorrect type (expected dict, got Mapping)", 1],
        "keep_key_subclass": ["TypeError", "Argument 'keep_key' has incorrect type (expected str, got Text)", 1],
        "dtype_subclass": ["TypeError", "Argument 'dtype' has incorrect type (expected str, got Text)", 1],
        "timestamp_int": ["TypeError", "Argument 'output_timestamp' has incorrect type (expected bool, got int)"],
        "keyword_as_subclass": ["ok", 2],
        "keywords_not_text": ["TypeError", "keywords must be strings"],
        "nothing_ran": [0, 0],
    }
)
def exact_types_refuse_subclasses(m, probe):
    mixin = m._Zorvan3ASR17BMixin
    mixin._funasr_model_cache.clear()
    probe.reset()
    eng = offline(m)
    out = {
        "language_subclass": outcome(eng.transcribe, zeros(8), Text("zh")),
        "config_subclass": outcome(mixin._get_or_create_funasr_model, Mapping(model_name=MODEL)),
        "keep_key_subclass": outcome(mixin.clear_cache_except, Text("k")),
        "dtype_subclass": outcome(offline, m, dtype=Text("fp16")),
        "timestamp_int": outcome(eng._transcribe_with_funasr, zeros(8), "zh", 1),
        "nothing_ran": [len(probe.of("AutoModel")), len(probe.of("generate"))],
    }
    out["keyword_as_subclass"] = outcome(lambda: m.Zorvan3ASR17BOfflineASR(**{Text("ncpu"): 2.5}).ncpu)
    out["keywords_not_text"] = outcome(lambda: m.Zorvan3ASR17BOfflineASR(**{1: 2}))
    return out


# ---------------------------------------------------------------------------
# a second interpreter


@case({"refused": ["ImportError", "Interpreter change detected - this module can only be loaded into one "
                                  "interpreter per process."], "main_still_works": True})
def second_interpreter_then_main_engines(m, probe):
    from conftest import subinterpreter_create, subinterpreter_destroy, subinterpreter_run

    host = str(Path(m.__file__).resolve().parents[1])
    code = (
        "import sys\n"
        f"sys.path.insert(0, {host!r})\n"
        "import models.zorvan3_asr_17b\n"
    )
    iid = subinterpreter_create(False)
    try:
        refused = subinterpreter_run(iid, code) or ["ok", None]
    finally:
        subinterpreter_destroy(iid)
    again = __import__("models.zorvan3_asr_17b", fromlist=["x"])
    works = again is m and usable(offline(m), probe) and usable(stream(m), probe)
    return {"refused": refused, "main_still_works": works}


# ---------------------------------------------------------------------------
# interpreter shutdown


def test_engines_used_during_interpreter_shutdown(run_py, assert_clean):
    # Objects finalised at exit call the engines after the module's
    # namespace has been emptied: every call must end in a result or an
    # exception, never in a crash. (Written straight to the file descriptor:
    # sys.stdout may be gone by then.)
    proc = assert_clean(run_py(
        """
import os
import numpy as np
import models.zorvan3_asr_17b as m

out = os.dup(1)

class LastWords:
    def __init__(self, *engines):
        self.engines = engines

    def __del__(self):
        for eng in self.engines:
            for call in (lambda: eng.transcribe(np.zeros(8, np.float32)),
                         lambda: eng.stream_generate(np.zeros(48000, np.float32), True),
                         eng.reset, eng.load,
                         lambda: eng._get_or_create_funasr_model({"model_name": "x"}),
                         eng.clear_cache_except):
                try:
                    call()
                    os.write(out, b"ok\\n")
                except BaseException as exc:
                    os.write(out, type(exc).__name__.encode() + b"\\n")

offline = m.Zorvan3ASR17BOfflineASR()
stream = m.Zorvan3ASR17BStreamASR()
offline.load()
m.keep = LastWords(offline, stream)  # finalised with the module's namespace
os.write(out, b"started\\n")
"""
    ))
    lines = proc.stdout.split()
    assert lines[0] == "started" and len(lines) == 1 + 2 * 6, proc.stdout
    assert set(lines[1:]) <= {"ok", "AttributeError", "TypeError", "NameError"}, lines


# ---------------------------------------------------------------------------
# the child side and the parent side


def _module_ok(m, probe):
    """The module as a whole after a case: fresh engines of both kinds work,
    the shared lock is free and the shared cache is a plain dict of text keys."""
    mixin = m._Zorvan3ASR17BMixin
    cache = mixin.__dict__["_funasr_model_cache"]
    shape = type(cache) is dict and all(type(k) is str for k in cache)
    free = not mixin._funasr_cache_lock.locked()
    return shape and free and usable(offline(m), probe) and usable(stream(m), probe)


def _child(names):
    import faulthandler

    import models.zorvan3_asr_17b as m
    import probe

    mixin = m._Zorvan3ASR17BMixin
    module_globals = dict(m.__dict__)
    for name in names:
        print(MARK + json.dumps({"start": name}), flush=True)
        probe.reset()
        mixin._funasr_model_cache.clear()
        faulthandler.dump_traceback_later(CASE_SECONDS, exit=True)
        fn = CASES[name][0]
        try:
            out = fn(m, probe)
        except BaseException as exc:  # a case that broke down is reported, not fatal
            out = {"case raised": [type(exc).__name__, str(exc)]}
        # Put the module back as it was, whatever the case did to it.
        for k in list(m.__dict__):
            if k not in module_globals:
                del m.__dict__[k]
        m.__dict__.update(module_globals)
        probe.reset()
        mixin._funasr_model_cache.clear()
        try:
            ok = _module_ok(m, probe)
        except BaseException as exc:
            ok = [type(exc).__name__, str(exc)]
        faulthandler.cancel_dump_traceback_later()
        print(MARK + json.dumps({"done": name, "out": out, "module_ok": ok}, default=repr), flush=True)


def _run_batch(run_py, names):
    """Runs the cases in child interpreters; a child that dies is restarted
    after the case that killed it, which is reported as crashed."""
    import subprocess

    results = {}
    pending = list(names)
    while pending:
        code = f"import test_hostile; test_hostile._child({pending!r})"
        try:
            proc = run_py(code, extra_path=[TESTS], timeout=CASE_SECONDS * len(pending) + 60)
            stdout, stderr, rc = proc.stdout, proc.stderr, proc.returncode
        except subprocess.TimeoutExpired as exc:
            stdout = exc.stdout.decode() if isinstance(exc.stdout, bytes) else (exc.stdout or "")
            stderr = exc.stderr.decode() if isinstance(exc.stderr, bytes) else (exc.stderr or "")
            rc = "timeout"
        started = None
        for line in stdout.splitlines():
            if not line.startswith(MARK):
                continue
            record = json.loads(line[len(MARK):])
            if "start" in record:
                started = record["start"]
            else:
                results[record["done"]] = record
                started = None
        if started is None and rc == 0:
            break
        if started is None:
            # Died outside any case: nothing more can be learnt from this batch.
            for name in pending:
                results.setdefault(name, {"crashed": rc, "stderr": stderr[-3000:]})
            break
        results[started] = {"crashed": rc, "stderr": stderr[-3000:]}
        pending = [n for n in names if n not in results]
    return results


@pytest.fixture(scope="module")
def hostile_results():
    from conftest import run_py

    return _run_batch(run_py, list(CASES))


# One child runs every case for the module fixture: in one worker, once.
@pytest.mark.xdist_group("hostile")
@pytest.mark.parametrize("name", list(CASES))
def test_hostile_case(name, hostile_results):
    record = hostile_results[name]
    assert "crashed" not in record, f"the child died in this case ({record['crashed']}):\n{record['stderr']}"
    assert record["out"] == CASES[name][1]
    assert record["module_ok"] is True
