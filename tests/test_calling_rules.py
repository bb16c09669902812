"""How all sixteen methods take their arguments: positional counts, keyword
matching, conversions, exact-type tests, and the result check.

Argument errors are raised before a body runs. Bodies are not needed for
that side: a refused call never reaches one. Where a call must be accepted,
the tests either use bodies whose results they can read or only check that
the calling rules let the call through."""

import json
import math
import re
import textwrap
import threading
import types

import numpy as np
import pytest

from conftest import interpreter_message

# Every text the calling rules raise. An accepted call may still fail in its
# body (a stub, or an instance made without __init__), but never with these.
RULE_TEXTS = re.compile(
    r"\(\) takes (exactly|at least|at most) \d+ positional argument"
    r"|got multiple values for keyword argument"
    r"|got an unexpected keyword argument"
    r"|has incorrect type \(expected"
    r"|keywords must be strings"
    r"|^Expected list, got "
)
SUBCLASS_NOTE_WORD = "subclass"


def reaches_body(call):
    """Runs `call`; fails only if the calling rules refused it."""
    try:
        return call()
    except TypeError as e:
        assert not RULE_TEXTS.search(str(e)), f"refused by the calling rules: {e}"
    except Exception:
        pass
    return None


class StrSub(str):
    pass


class DictSub(dict):
    pass


class ListSub(list):
    pass


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FloatOnly:
    def __float__(self):
        return 2.5


class Raising:
    """Raises its own error from every numeric or truth conversion."""

    class Error(Exception):
        pass

    def __index__(self):
        raise Raising.Error("index")

    def __float__(self):
        raise Raising.Error("float")

    def __bool__(self):
        raise Raising.Error("bool")


class LenRaising:
    def __len__(self):
        raise LookupError("len")


@pytest.fixture
def n(mod, probe):
    """The classes, an instance of each engine made without running
    __init__ (bodies may not exist yet), and an isolated mixin subclass with
    its own cache so that an accepted clear_cache_except touches nothing
    shared."""
    M, O, S = mod._Zorvan3ASR17BMixin, mod.Zorvan3ASR17BOfflineASR, mod.Zorvan3ASR17BStreamASR
    Isolated = type("Isolated", (M,), {"_funasr_model_cache": {}, "_funasr_cache_lock": threading.Lock()})
    shared = dict(M._funasr_model_cache)
    yield types.SimpleNamespace(
        M=M,
        O=O,
        S=S,
        o=object.__new__(O),
        s=object.__new__(S),
        Isolated=Isolated,
        clear=vars(M)["clear_cache_except"].__func__,
        a=np.zeros(4, dtype=np.float32),
    )
    # The shared cache is as it was: accepted calls went to Isolated's.
    assert M._funasr_model_cache == shared


def raises_type_error(call, message):
    with pytest.raises(TypeError) as ei:
        call()
    assert type(ei.value) is TypeError
    assert str(ei.value) == message
    return ei.value


# ---- positional counts ---------------------------------------------------------

COUNTS = [
    # (call, message); "given" counts self or cls.
    (lambda n: n.M._get_or_create_funasr_model(), "_get_or_create_funasr_model() takes exactly 2 positional arguments (1 given)"),
    (lambda n: n.o._get_or_create_funasr_model({}, {}), "_get_or_create_funasr_model() takes exactly 2 positional arguments (3 given)"),
    (lambda n: n.M.clear_cache_except(None, None), "clear_cache_except() takes at most 2 positional arguments (3 given)"),
    (lambda n: n.clear(), "clear_cache_except() takes at least 1 positional argument (0 given)"),
    (lambda n: n.o._load_funasr_model(1), "_load_funasr_model() takes exactly 1 positional argument (2 given)"),
    (lambda n: n.M._load_funasr_model(), "_load_funasr_model() takes exactly 1 positional argument (0 given)"),
    (lambda n: n.o._transcribe_with_funasr(), "_transcribe_with_funasr() takes at least 3 positional arguments (1 given)"),
    (lambda n: n.s._transcribe_with_funasr(n.a), "_transcribe_with_funasr() takes at least 3 positional arguments (2 given)"),
    (lambda n: n.o._transcribe_with_funasr(n.a, "zh", None, 1), "_transcribe_with_funasr() takes at most 4 positional arguments (5 given)"),
    (lambda n: n.M._transcribe_with_funasr(), "_transcribe_with_funasr() takes at least 3 positional arguments (0 given)"),
    (lambda n: n.M._convert_funasr_results(), "_convert_funasr_results() takes exactly 1 positional argument (0 given)"),
    (lambda n: n.s._convert_funasr_results([], []), "_convert_funasr_results() takes exactly 1 positional argument (2 given)"),
    (lambda n: n.O("", 1, 2, 3, 4), "__init__() takes at most 5 positional arguments (6 given)"),
    (lambda n: n.O.__init__(), "__init__() takes at least 1 positional argument (0 given)"),
    (lambda n: n.S("", 1, 2, 3.0, 4, 5), "__init__() takes at most 6 positional arguments (7 given)"),
    (lambda n: n.S.__init__(), "__init__() takes at least 1 positional argument (0 given)"),
    (lambda n: n.o.load(1), "load() takes exactly 1 positional argument (2 given)"),
    (lambda n: n.O.load(), "load() takes exactly 1 positional argument (0 given)"),
    (lambda n: n.s.load(1), "load() takes exactly 1 positional argument (2 given)"),
    (lambda n: n.S.load(), "load() takes exactly 1 positional argument (0 given)"),
    (lambda n: n.o.transcribe(), "transcribe() takes at least 2 positional arguments (1 given)"),
    (lambda n: n.o.transcribe(n.a, "zh", 1), "transcribe() takes at most 3 positional arguments (4 given)"),
    (lambda n: n.O.transcribe(), "transcribe() takes at least 2 positional arguments (0 given)"),
    (lambda n: n.s.transcribe(), "transcribe() takes at least 2 positional arguments (1 given)"),
    (lambda n: n.s.transcribe(n.a, "zh", 1), "transcribe() takes at most 3 positional arguments (4 given)"),
    (lambda n: n.o.stream_generate(), "stream_generate() takes at least 2 positional arguments (1 given)"),
    (lambda n: n.o.stream_generate(n.a, False, "zh", 1), "stream_generate() takes at most 4 positional arguments (5 given)"),
    (lambda n: n.s.stream_generate(), "stream_generate() takes at least 2 positional arguments (1 given)"),
    (lambda n: n.s.stream_generate(n.a, False, "zh", 1), "stream_generate() takes at most 4 positional arguments (5 given)"),
    (lambda n: n.S.stream_generate(), "stream_generate() takes at least 2 positional arguments (0 given)"),
    (lambda n: n.o.reset(1), "reset() takes exactly 1 positional argument (2 given)"),
    (lambda n: n.S.reset(), "reset() takes exactly 1 positional argument (0 given)"),
    (lambda n: n.s._extract_segment(), "_extract_segment() takes exactly 2 positional arguments (1 given)"),
    (lambda n: n.s._extract_segment(1, 2), "_extract_segment() takes exactly 2 positional arguments (3 given)"),
    (lambda n: n.S._extract_segment(), "_extract_segment() takes exactly 2 positional arguments (0 given)"),
    # Too few is counted after keywords: a required parameter given by
    # keyword counts, the count stops at the first missing one.
    (lambda n: n.o._transcribe_with_funasr(language="zh"), "_transcribe_with_funasr() takes at least 3 positional arguments (1 given)"),
    (lambda n: n.o._transcribe_with_funasr(audio=n.a, output_timestamp=None), "_transcribe_with_funasr() takes at least 3 positional arguments (2 given)"),
    (lambda n: n.O.transcribe(audio=n.a), "transcribe() takes at least 2 positional arguments (0 given)"),
    (lambda n: n.s.stream_generate(is_final=True, language="en"), "stream_generate() takes at least 2 positional arguments (1 given)"),
    # Too many is tested first, before any keyword.
    (lambda n: n.o.transcribe(n.a, "zh", 1, language="en"), "transcribe() takes at most 3 positional arguments (4 given)"),
    (lambda n: n.o.reset(1, x=1), "reset() takes exactly 1 positional argument (2 given)"),
    (lambda n: n.O("", 1, 2, 3, 4, dtype=""), "__init__() takes at most 5 positional arguments (6 given)"),
]


@pytest.mark.parametrize("call, message", COUNTS, ids=[m for _, m in COUNTS])
def test_positional_counts(n, probe, call, message):
    raises_type_error(lambda: call(n), message)
    assert probe.events == []


# ---- keywords ----------------------------------------------------------------

KEYWORD_ERRORS = [
    (lambda n: n.o.transcribe(n.a, "zh", language="en"), "transcribe() got multiple values for keyword argument 'language'"),
    # A keyword naming a parameter given by position is not dropped.
    (lambda n: n.s.transcribe(n.a, audio=n.a), "transcribe() got multiple values for keyword argument 'audio'"),
    (lambda n: n.O("", dtype=""), "__init__() got multiple values for keyword argument 'dtype'"),
    (lambda n: n.S("", 1, 2, 3.0, 4, ncpu=4), "__init__() got multiple values for keyword argument 'ncpu'"),
    (lambda n: n.o.stream_generate(n.a, True, is_final=False), "stream_generate() got multiple values for keyword argument 'is_final'"),
    (lambda n: n.o._transcribe_with_funasr(n.a, "zh", output_timestamp=None, language="en"), "_transcribe_with_funasr() got multiple values for keyword argument 'language'"),
    (lambda n: n.s._extract_segment(1, n_samples=1), "_extract_segment() got multiple values for keyword argument 'n_samples'"),
    (lambda n: n.M._convert_funasr_results([], funasr_results=[]), "_convert_funasr_results() got multiple values for keyword argument 'funasr_results'"),
    (lambda n: n.M.clear_cache_except(None, keep_key=None), "clear_cache_except() got multiple values for keyword argument 'keep_key'"),
    (lambda n: n.M._get_or_create_funasr_model({}, config={}), "_get_or_create_funasr_model() got multiple values for keyword argument 'config'"),
    # The keyword's name compared by equality, not only identity.
    (lambda n: n.o.transcribe(n.a, "zh", **{"".join(["lang", "uage"]): "en"}), "transcribe() got multiple values for keyword argument 'language'"),
    # Keywords are taken in the order given.
    (lambda n: n.o.transcribe(n.a, "zh", x=1, language="en"), "transcribe() got multiple values for keyword argument 'language'"),
    (lambda n: n.o.reset(x=1, y=2), "reset() got an unexpected keyword argument 'x'"),
    (lambda n: n.s.reset(x=1), "reset() got an unexpected keyword argument 'x'"),
    (lambda n: n.o.load(x=1), "load() got an unexpected keyword argument 'x'"),
    (lambda n: n.s.load(x=1), "load() got an unexpected keyword argument 'x'"),
    (lambda n: n.o.stream_generate(n.a, x=1), "stream_generate() got an unexpected keyword argument 'x'"),
    (lambda n: n.s.stream_generate(n.a, x=1), "stream_generate() got an unexpected keyword argument 'x'"),
    (lambda n: n.s._extract_segment(1, x=1), "_extract_segment() got an unexpected keyword argument 'x'"),
    (lambda n: n.o._load_funasr_model(x=1), "_load_funasr_model() got an unexpected keyword argument 'x'"),
    (lambda n: n.o._transcribe_with_funasr(n.a, "zh", x=1), "_transcribe_with_funasr() got an unexpected keyword argument 'x'"),
    (lambda n: n.M._convert_funasr_results([], x=1), "_convert_funasr_results() got an unexpected keyword argument 'x'"),
    (lambda n: n.M.clear_cache_except(x=1), "clear_cache_except() got an unexpected keyword argument 'x'"),
    (lambda n: n.M._get_or_create_funasr_model({}, x=1), "_get_or_create_funasr_model() got an unexpected keyword argument 'x'"),
    (lambda n: n.M._get_or_create_funasr_model(confi={}), "_get_or_create_funasr_model() got an unexpected keyword argument 'confi'"),
    # From a dictionary the interpreter refuses non-text keywords itself.
    (lambda n: n.o.transcribe(n.a, **{1: 2}), "keywords must be strings"),
    (lambda n: n.O(**{1: 2}), "keywords must be strings"),
]


@pytest.mark.parametrize("call, message", KEYWORD_ERRORS, ids=[m for _, m in KEYWORD_ERRORS])
def test_keyword_errors(n, probe, call, message):
    raises_type_error(lambda: call(n), message)
    assert probe.events == []


def test_non_text_keyword_names_in_a_direct_vectorcall(run_py, assert_clean):
    # Only a C caller can pass a keyword name that is not a string.
    proc = assert_clean(
        run_py(
            textwrap.dedent(
                """
                import ctypes, json
                import models.zorvan3_asr_17b as m
                call = ctypes.pythonapi.PyObject_Vectorcall
                call.restype = ctypes.py_object
                call.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t,
                                 ctypes.py_object]
                O = m.Zorvan3ASR17BOfflineASR
                o = object.__new__(O)
                cases = [
                    (vars(O)["transcribe"], [o, 1, "zh"], 2, (1,)),
                    (vars(O)["__init__"], [o, 5], 1, (b"dtype",)),
                    (m._Zorvan3ASR17BMixin._convert_funasr_results, [[]], 0, (None,)),
                    (vars(O)["reset"], [o, 1], 1, ("ok",)),
                ]
                out = []
                for f, args, nargs, kwnames in cases:
                    try:
                        call(f, (ctypes.py_object * len(args))(*args), nargs, kwnames)
                        out.append(None)
                    except TypeError as e:
                        out.append(str(e))
                # A text keyword in the same kind of call is matched as usual.
                out.append(call(m._Zorvan3ASR17BMixin._convert_funasr_results,
                                (ctypes.py_object * 1)([]), 0, ("funasr_results",)))
                print(json.dumps(out))
                """
            )
        )
    )
    assert json.loads(proc.stdout) == [
        "transcribe() keywords must be strings",
        "__init__() keywords must be strings",
        "_convert_funasr_results() keywords must be strings",
        "reset() got an unexpected keyword argument 'ok'",
        [],
    ]


def test_keyword_name_matched_by_equality(n):
    key = "".join(["funasr_", "results"])
    assert key == "funasr_results"
    results = [{"text": "a"}]
    assert n.M._convert_funasr_results(**{key: results}) == [{"text": "a", "language": ""}]
    assert n.M._convert_funasr_results(funasr_results=results) == [{"text": "a", "language": ""}]


# Every parameter of every method given by keyword (self and cls excepted).
BY_KEYWORD = [
    lambda n: n.Isolated._get_or_create_funasr_model(config={}),
    lambda n: n.Isolated.clear_cache_except(keep_key=None),
    lambda n: n.Isolated.clear_cache_except(keep_key="k"),
    lambda n: n.o._load_funasr_model(),
    lambda n: n.o._transcribe_with_funasr(audio=n.a, language="zh", output_timestamp=True),
    lambda n: n.M._convert_funasr_results(funasr_results=[]),
    lambda n: n.O.__init__(object.__new__(n.O), dtype="", max_inference_batch_size=1, max_new_tokens=2, ncpu=3),
    lambda n: n.S.__init__(
        object.__new__(n.S), dtype="", max_inference_batch_size=1, max_new_tokens=2, streaming_segment_sec=1.0, ncpu=3
    ),
    lambda n: n.o.transcribe(audio=n.a, language="en"),
    lambda n: n.s.transcribe(audio=n.a, language="en"),
    lambda n: n.o.stream_generate(audio=n.a, is_final=True, language="en"),
    lambda n: n.s.stream_generate(audio=n.a, is_final=False, language="en"),
    lambda n: n.s._extract_segment(n_samples=0),
    # Defaults fill whatever is omitted.
    lambda n: n.o.transcribe(n.a),
    lambda n: n.o.stream_generate(n.a),
    lambda n: n.o._transcribe_with_funasr(n.a, "zh"),
    lambda n: n.Isolated.clear_cache_except(),
]


@pytest.mark.parametrize("call", BY_KEYWORD, ids=range(len(BY_KEYWORD)))
def test_every_parameter_accepted_by_keyword(n, call):
    reaches_body(lambda: call(n))


@pytest.mark.parametrize("engine", ["o", "s"])
def test_transcribe_drops_unknown_keywords(n, engine):
    reaches_body(lambda: getattr(n, engine).transcribe(n.a, "zh", x=1, output_timestamp=True))
    reaches_body(lambda: getattr(n, engine).transcribe(n.a, **{"".join("xy"): 1}))


def test_transcribe_drops_unknown_keywords_before_its_body(mod):
    # What the body passes on shows that the extra keywords never reach it.
    seen = []

    class Engine(mod.Zorvan3ASR17BOfflineASR):
        def _transcribe_with_funasr(self, *args, **kwargs):
            seen.append((args, kwargs))
            return []

    e = object.__new__(Engine)
    a = np.zeros(2, np.float32)
    assert e.transcribe(a, "en", output_timestamp=True, x=1) == []
    ((args, kwargs),) = seen
    assert len(args) == 2 and args[0] is a and args[1] == "en"
    assert kwargs == {}


# ---- conversions ----------------------------------------------------------------

INT_PARAMS = [
    ("O", "max_inference_batch_size"),
    ("O", "max_new_tokens"),
    ("O", "ncpu"),
    ("S", "max_inference_batch_size"),
    ("S", "max_new_tokens"),
    ("S", "ncpu"),
    ("s", "n_samples"),
]


def int_call(n, owner, param, value):
    if owner == "s":
        return lambda: n.s._extract_segment(**{param: value})
    return lambda: getattr(n, owner)(**{param: value})


@pytest.mark.parametrize("owner, param", INT_PARAMS)
@pytest.mark.parametrize(
    "value, error, message",
    [
        ("4", TypeError, "Argument '{p}' has incorrect type (expected int, got str)"),
        (None, TypeError, "Argument '{p}' has incorrect type (expected int, got NoneType)"),
        ([4], TypeError, "Argument '{p}' has incorrect type (expected int, got list)"),
        (b"4", TypeError, "Argument '{p}' has incorrect type (expected int, got bytes)"),
        # The rest are the conversion's own errors: what int() raises for
        # the value in the interpreter running the tests.
        (math.nan, ValueError, None),
        (math.inf, OverflowError, None),
        (-math.inf, OverflowError, None),
        (1j, TypeError, None),
        (FloatOnly(), TypeError, None),
        (Index("x"), TypeError, None),
    ],
    ids=["str", "None", "list", "bytes", "nan", "inf", "-inf", "complex", "float-only", "bad-index"],
)
def test_integer_conversion_errors(n, probe, owner, param, value, error, message):
    if message is None:
        want = interpreter_message(lambda: int(value))
    else:
        want = message.format(p=param)
    with pytest.raises(error) as ei:
        int_call(n, owner, param, value)()
    assert type(ei.value) is error
    assert str(ei.value) == want
    assert not getattr(ei.value, "__notes__", None)
    assert probe.events == []


@pytest.mark.parametrize("owner, param", INT_PARAMS)
def test_integer_conversion_error_propagates_unchanged(n, owner, param):
    with pytest.raises(Raising.Error) as ei:
        int_call(n, owner, param, Raising())()
    assert str(ei.value) == "index"


@pytest.mark.parametrize("value", [4.9, -2.5, True, False, np.int64(3), np.float64(2.7), np.int8(-1), Index(7), 10**30])
def test_integer_conversions_accepted(n, value):
    for owner, param in INT_PARAMS:
        reaches_body(int_call(n, owner, param, value))


@pytest.mark.parametrize(
    "value, taken",
    [(4.9, 4), (True, 1), (np.int64(3), 3), (np.float64(2.7), 2), (Index(2), 2), (0.99, 0)],
    ids=["float", "True", "np.int64", "np.float64", "__index__", "below-one"],
)
def test_integer_conversion_reaches_body_as_int(n, value, taken):
    # _extract_segment cuts as many samples as it is given.
    n.s.audio_buffer = [np.arange(10, dtype=np.float32)]
    segment, rest = n.s._extract_segment(value)
    assert len(segment) == taken
    assert sum(len(c) for c in rest) == 10 - taken


@pytest.mark.parametrize("value, taken", [(4.9, 4), (True, 1), (np.int16(3), 3)])
def test_ncpu_conversion_reaches_engine(mod, value, taken):
    engine = mod.Zorvan3ASR17BOfflineASR(ncpu=value)
    assert type(engine.ncpu) is int and engine.ncpu == taken


@pytest.mark.parametrize(
    "value, error, message",
    [
        ("3", TypeError, "must be real number, not str"),
        (None, TypeError, "must be real number, not NoneType"),
        (1j, TypeError, "must be real number, not complex"),
        (10**400, OverflowError, "int too large to convert to float"),
    ],
)
def test_real_number_conversion_errors(n, probe, value, error, message):
    for call in (lambda: n.S(streaming_segment_sec=value), lambda: n.S("", 1, 2, value)):
        with pytest.raises(error) as ei:
            call()
        assert type(ei.value) is error and str(ei.value) == message
    with pytest.raises(Raising.Error):
        n.S(streaming_segment_sec=Raising())
    assert probe.events == []


@pytest.mark.parametrize("value", [2, 2.5, FloatOnly(), Index(3), np.float32(1.5), True])
def test_real_number_conversions_accepted(n, value):
    reaches_body(lambda: n.S.__init__(object.__new__(n.S), streaming_segment_sec=value))


@pytest.mark.parametrize(
    "value, samples",
    [(2, 32000), (FloatOnly(), 40000), (Index(1), 16000), (np.float32(0.5), 8000)],
    ids=["int", "__float__", "__index__", "np.float32"],
)
def test_real_number_reaches_engine_as_float(mod, value, samples):
    engine = mod.Zorvan3ASR17BStreamASR(streaming_segment_sec=value)
    assert engine.streaming_segment_samples == samples


class MinusOne:
    def __float__(self):
        return -1.0


@pytest.mark.parametrize("value", [-1.0, -1, MinusOne(), np.float64(-1.0)], ids=["float", "int", "__float__", "np"])
def test_real_number_minus_one_is_a_value_not_an_error(mod, probe, value):
    # -1.0 is also what a failed conversion returns: only with an exception
    # set is it one. Here the engine's own refusal of the length follows.
    with pytest.raises(ValueError) as ei:
        mod.Zorvan3ASR17BStreamASR(streaming_segment_sec=value)
    assert str(ei.value) == "streaming_segment_sec must give a positive segment length, got -1.0"


@pytest.mark.parametrize("engine", ["o", "s"])
@pytest.mark.parametrize(
    "value, error",
    [(Raising(), Raising.Error), (LenRaising(), LookupError), (np.array([1, 2]), ValueError)],
    ids=["__bool__", "__len__", "array"],
)
def test_truth_value_errors_propagate(n, probe, engine, value, error):
    with pytest.raises(error):
        getattr(n, engine).stream_generate(n.a, value)
    with pytest.raises(error):
        getattr(n, engine).stream_generate(n.a, is_final=value, language="en")
    assert probe.events == []


@pytest.mark.parametrize("value", [[], [0], None, 0, "", "x", np.array([1]), True, False])
def test_truth_values_accepted(n, value):
    reaches_body(lambda: n.o.stream_generate(n.a, value))
    reaches_body(lambda: n.s.stream_generate(n.a, value, "en"))


def test_empty_list_is_false_for_the_stream(mod):
    class Engine(mod.Zorvan3ASR17BStreamASR):
        def load(self):
            self._funasr_model = object()

        def _transcribe_with_funasr(self, audio, language, output_timestamp=None):
            raise AssertionError("nothing is due for transcription")

    e = Engine()
    assert e.stream_generate(np.zeros(10, np.float32), []) == []
    assert e._buffer_total == 10


# Conversions, in parameter order, all come before the first type test.
CONVERSION_ORDER = [
    (lambda n: n.O(dtype=None, ncpu="4"), TypeError, "Argument 'ncpu' has incorrect type (expected int, got str)"),
    (lambda n: n.O(dtype=None, ncpu=math.nan), ValueError, "cannot convert float NaN to integer"),
    (lambda n: n.O(max_new_tokens="a", ncpu="b"), TypeError, "Argument 'max_new_tokens' has incorrect type (expected int, got str)"),
    (lambda n: n.O(ncpu="b", max_inference_batch_size=None), TypeError, "Argument 'max_inference_batch_size' has incorrect type (expected int, got NoneType)"),
    (lambda n: n.S(5, streaming_segment_sec="x"), TypeError, "must be real number, not str"),
    (lambda n: n.S(ncpu="b", streaming_segment_sec="x"), TypeError, "must be real number, not str"),
    (lambda n: n.S(max_new_tokens="a", streaming_segment_sec="x"), TypeError, "Argument 'max_new_tokens' has incorrect type (expected int, got str)"),
    (lambda n: n.o.stream_generate(n.a, Raising(), None), Raising.Error, "bool"),
    (lambda n: n.s.stream_generate(n.a, language=5, is_final=Raising()), Raising.Error, "bool"),
    # Type tests, in parameter order.
    (lambda n: n.o._transcribe_with_funasr(n.a, None, 1), TypeError, "Argument 'language' has incorrect type (expected str, got NoneType)"),
    (lambda n: n.O(dtype=None, ncpu=4.5), TypeError, "Argument 'dtype' has incorrect type (expected str, got NoneType)"),
]


@pytest.mark.parametrize("call, error, message", CONVERSION_ORDER, ids=[m for *_, m in CONVERSION_ORDER])
def test_conversions_before_type_tests(n, probe, call, error, message):
    with pytest.raises(error) as ei:
        call(n)
    assert str(ei.value) == message
    assert probe.events == []


# ---- exact-type tests -------------------------------------------------------------

TYPE_TESTS = [
    # (call, parameter, expected, given type name, subclass?)
    (lambda n: n.o.transcribe(n.a, None), "language", "str", "NoneType", False),
    (lambda n: n.s.transcribe(n.a, b"zh"), "language", "str", "bytes", False),
    (lambda n: n.o.transcribe(n.a, StrSub("zh")), "language", "str", "StrSub", True),
    (lambda n: n.s.transcribe(n.a, language=np.str_("zh")), "language", "str", "numpy.str_", True),
    (lambda n: n.o.stream_generate(n.a, False, None), "language", "str", "NoneType", False),
    (lambda n: n.s.stream_generate(n.a, language=StrSub("zh")), "language", "str", "StrSub", True),
    (lambda n: n.o._transcribe_with_funasr(n.a, 1), "language", "str", "int", False),
    (lambda n: n.s._transcribe_with_funasr(n.a, StrSub("")), "language", "str", "StrSub", True),
    (lambda n: n.o._transcribe_with_funasr(n.a, "zh", 1), "output_timestamp", "bool", "int", False),
    (lambda n: n.o._transcribe_with_funasr(n.a, "zh", "yes"), "output_timestamp", "bool", "str", False),
    (lambda n: n.o._transcribe_with_funasr(n.a, "zh", np.bool_(True)), "output_timestamp", "bool", "numpy.bool", False),
    (lambda n: n.O(dtype=None), "dtype", "str", "NoneType", False),
    (lambda n: n.S(StrSub("fp16")), "dtype", "str", "StrSub", True),
    (lambda n: n.M.clear_cache_except(5), "keep_key", "str", "int", False),
    (lambda n: n.M.clear_cache_except(keep_key=StrSub("k")), "keep_key", "str", "StrSub", True),
    (lambda n: n.M._get_or_create_funasr_model(None), "config", "dict", "NoneType", False),
    (lambda n: n.M._get_or_create_funasr_model([("a", 1)]), "config", "dict", "list", False),
    (lambda n: n.O._get_or_create_funasr_model(DictSub()), "config", "dict", "DictSub", True),
    (lambda n: n.M._convert_funasr_results(None), "funasr_results", "list", "NoneType", False),
    (lambda n: n.M._convert_funasr_results(({},)), "funasr_results", "list", "tuple", False),
    (lambda n: n.s._convert_funasr_results(funasr_results=ListSub()), "funasr_results", "list", "ListSub", True),
]


@pytest.mark.parametrize("call, param, expected, got, subclass", TYPE_TESTS, ids=[f"{p}-{g}" for _, p, _, g, _ in TYPE_TESTS])
def test_exact_type_tests(n, probe, call, param, expected, got, subclass):
    e = raises_type_error(lambda: call(n), f"Argument '{param}' has incorrect type (expected {expected}, got {got})")
    notes = getattr(e, "__notes__", None)
    if subclass:
        assert type(notes) is list and len(notes) == 1
        assert type(notes[0]) is str and SUBCLASS_NOTE_WORD in notes[0].lower()
    else:
        assert notes is None
    assert probe.events == []


@pytest.mark.parametrize(
    "call",
    [
        lambda n: n.Isolated.clear_cache_except(None),
        lambda n: n.Isolated.clear_cache_except("key"),
        lambda n: n.o._transcribe_with_funasr(n.a, "zh", None),
        lambda n: n.o._transcribe_with_funasr(n.a, "", False),
        lambda n: n.Isolated._get_or_create_funasr_model({"model_name": "m"}),
        lambda n: n.o.transcribe("not an array", ""),
        lambda n: n.o.stream_generate(None),
    ],
    ids=["keep_key-None", "keep_key-str", "output_timestamp-None", "output_timestamp-False", "config", "audio-any", "audio-None"],
)
def test_optional_and_untested_arguments_accepted(n, call):
    reaches_body(lambda: call(n))


def test_clear_cache_except_accepts_none(n):
    assert n.Isolated.clear_cache_except(None) is None
    assert n.Isolated.clear_cache_except() is None


def test_refused_call_changes_no_engine_state(mod, probe):
    class Engine(mod.Zorvan3ASR17BStreamASR):
        def load(self):
            raise AssertionError("a refused call never loads")

    e = object.__new__(Engine)
    chunk = np.ones(5, np.float32)
    e.audio_buffer = [chunk]
    e._buffer_total = 5
    before = dict(vars(e))
    for call in (
        lambda: e.stream_generate(chunk, False, None),
        lambda: e.stream_generate(chunk, False, "zh", 1),
        lambda: e.stream_generate(chunk, x=1),
        lambda: e._extract_segment("3"),
        lambda: e.reset(1),
    ):
        with pytest.raises(TypeError):
            call()
    assert vars(e) == before and e.audio_buffer[0] is chunk
    with pytest.raises(TypeError):
        Engine(ncpu="4")
    assert probe.events == []


# ---- result check ---------------------------------------------------------------


class Tuple(tuple):
    pass


@pytest.mark.parametrize(
    "returned, message",
    [(("a",), "Expected list, got tuple"), (ListSub(), "Expected list, got ListSub"), ({}, "Expected list, got dict")],
    ids=["tuple", "list-subclass", "dict"],
)
def test_transcription_result_must_be_a_list(mod, probe, returned, message):
    from funasr import FakeToolkitModel

    class Engine(mod.Zorvan3ASR17BOfflineASR):
        _convert_funasr_results = staticmethod(lambda results: returned)

    e = object.__new__(Engine)
    e._funasr_model = FakeToolkitModel({})
    e.enable_spk = False
    raises_type_error(lambda: e._transcribe_with_funasr(np.zeros(3, np.float32), "zh"), message)
    # The check comes after the body: the toolkit was called.
    assert len(probe.of("generate")) == 1


def test_transcription_result_none_passes(mod):
    from funasr import FakeToolkitModel

    class Engine(mod.Zorvan3ASR17BStreamASR):
        _convert_funasr_results = staticmethod(lambda results: None)

    e = object.__new__(Engine)
    e._funasr_model = FakeToolkitModel({})
    e.enable_spk = False
    assert e._transcribe_with_funasr(np.zeros(3, np.float32), "zh", False) is None


@pytest.mark.parametrize("engine", ["Zorvan3ASR17BOfflineASR", "Zorvan3ASR17BStreamASR"])
def test_engine_transcribe_result_must_be_a_list(mod, engine):
    calls = []

    class Engine(getattr(mod, engine)):
        def _transcribe_with_funasr(self, audio, language, output_timestamp=None):
            calls.append(language)
            return ("not", "a list")

    e = object.__new__(Engine)
    raises_type_error(lambda: e.transcribe(np.zeros(2, np.float32), "en"), "Expected list, got tuple")
    assert calls == ["en"]


def test_offline_stream_generate_result_must_be_a_list(mod):
    class Engine(mod.Zorvan3ASR17BOfflineASR):
        def transcribe(self, audio, language="zh", **kwargs):
            return Tuple()

    e = object.__new__(Engine)
    raises_type_error(lambda: e.stream_generate(np.zeros(2, np.float32), True, "en"), "Expected list, got Tuple")


# ---- self and collected keywords ---------------------------------------------------


def test_self_and_cls_are_not_tested(n):
    # Through the class any object may stand in for self.
    assert n.O.reset(5) is None
    assert n.S.reset.__get__(None, n.S)(types.SimpleNamespace()) is None
    assert n.clear(n.Isolated, None) is None
    reaches_body(lambda: n.M._load_funasr_model("not an engine"))


@pytest.mark.parametrize("engine", ["Zorvan3ASR17BOfflineASR", "Zorvan3ASR17BStreamASR"])
def test_collected_keywords_are_a_new_dict_in_the_order_given(mod, probe, engine):
    given = {"zeta": 1, "device": "cpu", "alpha": 2}
    snapshot = list(given.items())
    getattr(mod, engine)("", 8, **given)
    assert list(given.items()) == snapshot
    ((_, _, received),) = probe.of("BaseASR.__init__")
    assert received[:3] == snapshot


def refusal(call):
    with pytest.raises(TypeError) as err:
        call()
    return str(err.value)


def test_refusal_texts_follow_the_type_of_each_call(mod):
    eng = mod.Zorvan3ASR17BOfflineASR()
    audio = np.zeros(4, np.float32)
    text = "Argument 'language' has incorrect type (expected str, got {})"
    for value, name in [(None, "NoneType"), (5, "int"), (None, "NoneType"), (b"x", "bytes")]:
        assert refusal(lambda: eng.transcribe(audio, value)) == text.format(name)

    # A type gone and another made in its place (maybe at the same address).
    first = type("First", (), {})
    assert refusal(lambda: eng.transcribe(audio, first())) == text.format("First")
    del first
    second = type("Second", (), {})
    assert refusal(lambda: eng.transcribe(audio, second())) == text.format("Second")

    long_name = type("L" * 250, (), {})
    assert refusal(lambda: eng.transcribe(audio, long_name())) == text.format("L" * 200)


@pytest.mark.parametrize(
    "name",
    [
        "Plain",
        "Ünïcode",
        "中" * 100,  # 300 bytes: cut at 200, in the middle of a character
        "€" * 67,  # 201 bytes: cut one byte into the last character
        "😀" * 51,  # four-byte characters, cut at 200 exactly
        "a" + "😀" * 50,  # cut three bytes into the last one
    ],
)
def test_refusal_text_cuts_a_long_type_name_as_the_interpreter_does(mod, name):
    # The interpreter's own "%.200s" keeps 200 bytes of the UTF-8 name and
    # replaces a character cut in two.
    import ctypes

    fmt = ctypes.pythonapi.PyUnicode_FromFormat
    fmt.restype = ctypes.py_object
    fmt.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]
    want = fmt(b"Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               b"language", b"str", name.encode())
    eng = mod.Zorvan3ASR17BOfflineASR()
    got = refusal(lambda: eng.transcribe(np.zeros(4, np.float32), type(name, (), {})()))
    assert got == want


# ---- self and cls named by keyword ----------------------------------------------

# The sixteen methods, each reached the way the host reaches it: (how to call
# it, the name of its implicit first parameter or None for the static one).
SIXTEEN = {
    "M._get_or_create_funasr_model": (lambda n: n.M._get_or_create_funasr_model, "cls"),
    "M.clear_cache_except": (lambda n: n.M.clear_cache_except, "cls"),
    "o._load_funasr_model": (lambda n: n.o._load_funasr_model, "self"),
    "s._transcribe_with_funasr": (lambda n: n.s._transcribe_with_funasr, "self"),
    "M._convert_funasr_results": (lambda n: n.M._convert_funasr_results, None),
    "O.__init__": (lambda n: n.O, "self"),
    "o.load": (lambda n: n.o.load, "self"),
    "o.transcribe": (lambda n: n.o.transcribe, "self"),
    "o.stream_generate": (lambda n: n.o.stream_generate, "self"),
    "o.reset": (lambda n: n.o.reset, "self"),
    "S.__init__": (lambda n: n.S, "self"),
    "s.load": (lambda n: n.s.load, "self"),
    "s.transcribe": (lambda n: n.s.transcribe, "self"),
    "s._extract_segment": (lambda n: n.s._extract_segment, "self"),
    "s.stream_generate": (lambda n: n.s.stream_generate, "self"),
    "s.reset": (lambda n: n.s.reset, "self"),
}


def method_name(key):
    return key.split(".")[1]


@pytest.mark.parametrize("key", [k for k, (_, imp) in SIXTEEN.items() if imp], ids=str)
def test_bound_self_or_cls_named_again_by_keyword(n, probe, key):
    get, implicit = SIXTEEN[key]
    message = f"{method_name(key)}() got multiple values for keyword argument '{implicit}'"
    # Alone: the missing-argument check comes after the keywords. For the
    # initialisers and transcribe it is not collected or dropped either; the
    # very object already bound is refused as well.
    raises_type_error(lambda: get(n)(**{implicit: 1}), message)
    raises_type_error(lambda: get(n)(**{implicit: getattr(get(n), "__self__", None)}), message)
    assert probe.events == []


def test_self_by_keyword_before_conversions_and_type_tests(n, probe):
    for call in (
        lambda: n.O(ncpu="4", dtype=None, self=1),
        lambda: n.S(streaming_segment_sec="x", self=1),
        lambda: n.s.stream_generate(n.a, Raising(), self=1),
        lambda: n.o.transcribe(n.a, None, self=1),
        lambda: n.s._extract_segment("3", self=1),
        lambda: n.M._get_or_create_funasr_model(None, cls=1),
    ):
        with pytest.raises(TypeError, match=r"got multiple values for keyword argument '(self|cls)'$"):
            call()
    # Keywords are still taken in the order given.
    raises_type_error(lambda: n.o.reset(x=1, self=1), "reset() got an unexpected keyword argument 'x'")
    raises_type_error(lambda: n.o.transcribe(n.a, "zh", language="en", self=1),
                      "transcribe() got multiple values for keyword argument 'language'")
    assert probe.events == []


@pytest.mark.parametrize(
    "call, message",
    [
        # The other implicit name is an ordinary unknown keyword.
        (lambda n: n.M._convert_funasr_results([], self=1), "_convert_funasr_results() got an unexpected keyword argument 'self'"),
        (lambda n: n.M.clear_cache_except(self=1), "clear_cache_except() got an unexpected keyword argument 'self'"),
        (lambda n: n.M._get_or_create_funasr_model({}, self=1), "_get_or_create_funasr_model() got an unexpected keyword argument 'self'"),
        (lambda n: n.o.load(cls=1), "load() got an unexpected keyword argument 'cls'"),
        (lambda n: n.s._extract_segment(0, cls=1), "_extract_segment() got an unexpected keyword argument 'cls'"),
        # Given only by keyword, self still counts as given.
        (lambda n: n.O.transcribe(self=n.o), "transcribe() takes at least 2 positional arguments (1 given)"),
        (lambda n: n.S._extract_segment(self=n.s), "_extract_segment() takes exactly 2 positional arguments (1 given)"),
        (lambda n: n.clear(keep_key=None), "clear_cache_except() takes at least 1 positional argument (0 given)"),
    ],
    ids=["static-self", "cls-method-self", "cls-method-self-2", "load-cls", "extract-cls", "transcribe-self-only",
         "extract-self-only", "clear-no-cls"],
)
def test_implicit_names_elsewhere(n, probe, call, message):
    raises_type_error(lambda: call(n), message)
    assert probe.events == []


def test_unknown_cls_keyword_is_collected_or_dropped(mod, probe):
    O = mod.Zorvan3ASR17BOfflineASR
    O(cls=1)
    ((_, _, received),) = probe.of("BaseASR.__init__")
    assert ("cls", 1) in received
    seen = []

    class Engine(O):
        def _transcribe_with_funasr(self, audio, language, output_timestamp=None):
            seen.append(language)
            return []

    assert object.__new__(Engine).transcribe(np.zeros(1, np.float32), cls=1) == [] and seen == ["zh"]


def test_self_given_only_by_keyword_through_the_class(mod, probe, fresh_cache):
    from funasr import FakeToolkitModel

    O, S, M = mod.Zorvan3ASR17BOfflineASR, mod.Zorvan3ASR17BStreamASR, mod._Zorvan3ASR17BMixin
    seen = []

    class Offline(O):
        def _transcribe_with_funasr(self, audio, language, output_timestamp=None):
            seen.append(("transcribe", self, audio, language))
            return []

    class Stream(S):
        def _load_funasr_model(self):
            seen.append(("load", self))

    o, s = object.__new__(Offline), object.__new__(Stream)
    a = np.zeros(3, np.float32)
    O.__init__(self=o, ncpu=2, model="m")
    assert o.ncpu == 2 and probe.of("BaseASR.__init__")[0][1] is o
    S.__init__(self=s)
    assert s.audio_buffer == [] and s._buffer_total == 0
    assert O.transcribe(self=o, audio=a, language="en") == []
    assert O.stream_generate(language="fr", self=o, audio=a) == []
    S.load(self=s)
    assert seen == [("transcribe", o, a, "en"), ("transcribe", o, a, "fr"), ("load", s)]
    s.audio_buffer, s._buffer_total = [np.ones(4, np.float32)], 4
    segment, rest = S._extract_segment(n_samples=3, self=s)
    assert len(segment) == 3 and [len(x) for x in rest] == [1]
    assert S.reset(self=s) is None and s.audio_buffer == []
    o._funasr_model, o.enable_spk = FakeToolkitModel({}), False
    assert M._transcribe_with_funasr(self=o, audio=a, language="zh") == [{"text": "ok", "language": "zh"}]
    assert probe.of("generate")[0][1] is o._funasr_model
    Isolated = type("Isolated", (M,), {"_funasr_model_cache": {"a": 1, "b": 2}, "_funasr_cache_lock": threading.Lock()})
    vars(M)["clear_cache_except"].__func__(keep_key="a", cls=Isolated)
    assert Isolated._funasr_model_cache == {"a": 1}
    O.load(self=o)  # through the real adapter and the cache
    assert o._is_loaded is True


# ---- exceptions raised while another is handled -----------------------------------

# Every refusal the sixteen methods can give, as source run in a child (a
# broken chaining could crash it). Each row: method, refusal kind, call.
REFUSALS = [
    ("_get_or_create_funasr_model", "count", "M._get_or_create_funasr_model()"),
    ("_get_or_create_funasr_model", "multiple", "M._get_or_create_funasr_model({}, cls=M)"),
    ("_get_or_create_funasr_model", "unexpected", "M._get_or_create_funasr_model({}, x=1)"),
    ("_get_or_create_funasr_model", "not-strings", "vcall(M._get_or_create_funasr_model, [{}], 0, (1,))"),
    ("_get_or_create_funasr_model", "type", "M._get_or_create_funasr_model(None)"),
    ("_get_or_create_funasr_model", "note", "M._get_or_create_funasr_model(DictSub())"),
    ("clear_cache_except", "count", "M.clear_cache_except(None, None)"),
    ("clear_cache_except", "multiple", "M.clear_cache_except(cls=M)"),
    ("clear_cache_except", "unexpected", "M.clear_cache_except(x=1)"),
    ("clear_cache_except", "not-strings", "vcall(M.clear_cache_except, [None], 0, (1,))"),
    ("clear_cache_except", "type", "M.clear_cache_except(5)"),
    ("clear_cache_except", "note", "M.clear_cache_except(StrSub())"),
    ("_load_funasr_model", "count", "o._load_funasr_model(1)"),
    ("_load_funasr_model", "multiple", "o._load_funasr_model(self=o)"),
    ("_load_funasr_model", "unexpected", "o._load_funasr_model(x=1)"),
    ("_load_funasr_model", "not-strings", "vcall(o._load_funasr_model, [1], 0, (1,))"),
    ("_transcribe_with_funasr", "count", "o._transcribe_with_funasr(a)"),
    ("_transcribe_with_funasr", "multiple", "o._transcribe_with_funasr(a, 'zh', language='en')"),
    ("_transcribe_with_funasr", "unexpected", "o._transcribe_with_funasr(a, 'zh', x=1)"),
    ("_transcribe_with_funasr", "not-strings", "vcall(o._transcribe_with_funasr, [a, 'zh'], 1, (1,))"),
    ("_transcribe_with_funasr", "type", "o._transcribe_with_funasr(a, 'zh', 1)"),
    ("_transcribe_with_funasr", "note", "o._transcribe_with_funasr(a, StrSub())"),
    ("_transcribe_with_funasr", "result", "conv_tuple._transcribe_with_funasr(a, 'zh')"),
    ("_convert_funasr_results", "count", "M._convert_funasr_results()"),
    ("_convert_funasr_results", "multiple", "M._convert_funasr_results([], funasr_results=[])"),
    ("_convert_funasr_results", "unexpected", "M._convert_funasr_results([], self=1)"),
    ("_convert_funasr_results", "not-strings", "vcall(M._convert_funasr_results, [[]], 0, (1,))"),
    ("_convert_funasr_results", "type", "M._convert_funasr_results(None)"),
    ("_convert_funasr_results", "note", "M._convert_funasr_results(ListSub())"),
    ("O.__init__", "count", "O('', 1, 2, 3, 4)"),
    ("O.__init__", "multiple", "O(self=1)"),
    ("O.__init__", "not-strings", "vcall(vars(O)['__init__'], [o, 1], 1, (1,))"),
    ("O.__init__", "type", "O(dtype=None)"),
    ("O.__init__", "note", "O(StrSub())"),
    ("O.__init__", "int-type", "O(ncpu='4')"),
    ("O.__init__", "conversion", "O(ncpu=float('nan'))"),
    ("O.load", "count", "o.load(1)"),
    ("O.load", "multiple", "o.load(self=o)"),
    ("O.load", "unexpected", "o.load(x=1)"),
    ("O.load", "not-strings", "vcall(o.load, [1], 0, (1,))"),
    ("O.transcribe", "count", "o.transcribe()"),
    ("O.transcribe", "multiple", "o.transcribe(a, self=o)"),
    ("O.transcribe", "not-strings", "vcall(o.transcribe, [a, 1], 1, (1,))"),
    ("O.transcribe", "type", "o.transcribe(a, None)"),
    ("O.transcribe", "note", "o.transcribe(a, StrSub())"),
    ("O.transcribe", "result", "O.transcribe(returning_tuple, a)"),
    ("O.stream_generate", "count", "o.stream_generate()"),
    ("O.stream_generate", "multiple", "o.stream_generate(a, True, is_final=True)"),
    ("O.stream_generate", "unexpected", "o.stream_generate(a, x=1)"),
    ("O.stream_generate", "not-strings", "vcall(o.stream_generate, [a, 1], 1, (1,))"),
    ("O.stream_generate", "type", "o.stream_generate(a, False, None)"),
    ("O.stream_generate", "note", "o.stream_generate(a, language=StrSub())"),
    ("O.stream_generate", "conversion", "o.stream_generate(a, Raising())"),
    ("O.stream_generate", "result", "returning_tuple.stream_generate(a)"),
    ("O.reset", "count", "o.reset(1)"),
    ("O.reset", "multiple", "o.reset(self=o)"),
    ("O.reset", "unexpected", "o.reset(x=1)"),
    ("O.reset", "not-strings", "vcall(o.reset, [1], 0, (1,))"),
    ("S.__init__", "count", "S('', 1, 2, 3.0, 4, 5)"),
    ("S.__init__", "multiple", "S(self=1)"),
    ("S.__init__", "not-strings", "vcall(vars(S)['__init__'], [s, 1], 1, (1,))"),
    ("S.__init__", "type", "S(dtype=b'')"),
    ("S.__init__", "note", "S(dtype=StrSub())"),
    ("S.__init__", "int-type", "S(max_new_tokens=None)"),
    ("S.__init__", "conversion", "S(streaming_segment_sec='x')"),
    ("S.load", "count", "s.load(1)"),
    ("S.load", "multiple", "s.load(self=s)"),
    ("S.load", "unexpected", "s.load(x=1)"),
    ("S.load", "not-strings", "vcall(s.load, [1], 0, (1,))"),
    ("S.transcribe", "count", "s.transcribe(a, 'zh', 1)"),
    ("S.transcribe", "multiple", "s.transcribe(a, audio=a)"),
    ("S.transcribe", "not-strings", "vcall(s.transcribe, [a, 1], 1, (1,))"),
    ("S.transcribe", "type", "s.transcribe(a, 1)"),
    ("S.transcribe", "note", "s.transcribe(a, language=StrSub())"),
    ("S.transcribe", "result", "stream_returning_tuple.transcribe(a)"),
    ("S._extract_segment", "count", "s._extract_segment()"),
    ("S._extract_segment", "multiple", "s._extract_segment(1, self=s)"),
    ("S._extract_segment", "unexpected", "s._extract_segment(1, x=1)"),
    ("S._extract_segment", "not-strings", "vcall(s._extract_segment, [1, 1], 1, (1,))"),
    ("S._extract_segment", "int-type", "s._extract_segment('3')"),
    ("S._extract_segment", "conversion", "s._extract_segment(float('inf'))"),
    ("S.stream_generate", "count", "s.stream_generate()"),
    ("S.stream_generate", "multiple", "s.stream_generate(a, self=s)"),
    ("S.stream_generate", "unexpected", "s.stream_generate(a, x=1)"),
    ("S.stream_generate", "not-strings", "vcall(s.stream_generate, [a, 1], 1, (1,))"),
    ("S.stream_generate", "type", "s.stream_generate(a, language=None)"),
    ("S.stream_generate", "note", "s.stream_generate(a, False, StrSub())"),
    ("S.stream_generate", "conversion", "s.stream_generate(a, LenRaising())"),
    ("S.reset", "count", "s.reset(1)"),
    ("S.reset", "multiple", "s.reset(self=s)"),
    ("S.reset", "unexpected", "s.reset(x=1)"),
    ("S.reset", "not-strings", "vcall(s.reset, [1], 0, (1,))"),
]

REFUSAL_TEXTS = {
    "count": (TypeError, r"\(\) takes (exactly|at least|at most) \d+ positional arguments? \(\d+ given\)$"),
    "multiple": (TypeError, r"\(\) got multiple values for keyword argument '\w+'$"),
    "unexpected": (TypeError, r"\(\) got an unexpected keyword argument '\w+'$"),
    "not-strings": (TypeError, r"\(\) keywords must be strings$"),
    "type": (TypeError, r"^Argument '\w+' has incorrect type \(expected (str|dict|list|bool), got \w+\)$"),
    "note": (TypeError, r"^Argument '\w+' has incorrect type \(expected (str|dict|list), got (StrSub|DictSub|ListSub)\)$"),
    "int-type": (TypeError, r"^Argument '\w+' has incorrect type \(expected int, got \w+\)$"),
    "conversion": (Exception, r"."),
    "result": (TypeError, r"^Expected list, got tuple$"),
}

REFUSAL_CHILD = """
import ctypes, json, sys
import numpy as np
import models.zorvan3_asr_17b as m

M, O, S = m._Zorvan3ASR17BMixin, m.Zorvan3ASR17BOfflineASR, m.Zorvan3ASR17BStreamASR
o, s = object.__new__(O), object.__new__(S)
a = np.zeros(4, np.float32)

class StrSub(str): pass
class DictSub(dict): pass
class ListSub(list): pass
class Raising:
    def __bool__(self): raise LookupError("bool")
class LenRaising:
    def __len__(self): raise LookupError("len")

# Each passes on what a replaced method returned, a tuple.
class ConvTuple(O):
    _convert_funasr_results = staticmethod(lambda results: ("x",))
class OffTuple(O):
    def _transcribe_with_funasr(self, audio, language, output_timestamp=None): return ("x",)
    def transcribe(self, audio, language="zh", **kw): return ("x",)
class StreamTuple(S):
    def _transcribe_with_funasr(self, audio, language, output_timestamp=None): return ("x",)
conv_tuple = object.__new__(ConvTuple)
conv_tuple._funasr_model = __import__("funasr").FakeToolkitModel({})
conv_tuple.enable_spk = False
returning_tuple = object.__new__(OffTuple)
stream_returning_tuple = object.__new__(StreamTuple)

_vc = ctypes.pythonapi.PyObject_Vectorcall
_vc.restype = ctypes.py_object
_vc.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.py_object]
def vcall(f, args, nargs, kwnames):
    # args: the positional arguments, then one value per keyword name
    assert len(args) == nargs + len(kwnames)
    self = getattr(f, "__self__", None)
    f = getattr(f, "__func__", f)
    if self is not None:
        args, nargs = [self] + args, nargs + 1
    return _vc(f, (ctypes.py_object * len(args))(*args), nargs, kwnames)

def attempt(expr):
    try:
        eval(expr)
    except Exception as e:
        return e
    return None

out = []
for method, kind, expr in json.loads(sys.argv[1] if len(sys.argv) > 1 else ROWS):
    plain = attempt(expr)
    handled = KeyError("being handled")
    try:
        raise handled
    except KeyError:
        inner = attempt(expr)
        still = sys.exception() is handled
    out.append({
        "method": method, "kind": kind,
        "type": type(inner).__name__ if inner is not None else None,
        "text": str(inner),
        "same_type_outside": type(plain) is type(inner) and str(plain) == str(inner),
        "context_outside": None if plain is None else repr(plain.__context__),
        "context": inner is not None and inner.__context__ is handled,
        "handled_after": still,
        "notes": getattr(inner, "__notes__", None),
    })
print(json.dumps(out))
"""


def test_every_refusal_chains_to_the_exception_being_handled(child):
    rows = child(REFUSAL_CHILD.replace("ROWS", repr(json.dumps(REFUSALS))))
    failures = []
    for row in rows:
        error, pattern = REFUSAL_TEXTS[row["kind"]]
        where = f'{row["method"]} {row["kind"]}: {row["type"]} {row["text"]!r}'
        if row["type"] is None:
            failures.append(f"{where}: accepted")
            continue
        if not (row["type"] == error.__name__ or error is Exception) or not re.search(pattern, row["text"]):
            failures.append(f"{where}: not the expected refusal")
        if not row["context"]:
            failures.append(f"{where}: no context")
        if not row["same_type_outside"] or row["context_outside"] != "None":
            failures.append(f"{where}: outside an except block: {row['context_outside']}")
        if not row["handled_after"]:
            failures.append(f"{where}: the handled exception was replaced")
        if (row["notes"] is not None) != (row["kind"] == "note"):
            failures.append(f"{where}: notes {row['notes']!r}")
    assert failures == []
