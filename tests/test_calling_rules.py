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
        (math.nan, ValueError, "cannot convert float NaN to integer"),
        (math.inf, OverflowError, "cannot convert float infinity to integer"),
        (-math.inf, OverflowError, "cannot convert float infinity to integer"),
        (1j, TypeError, "int() argument must be a string, a bytes-like object or a real number, not 'complex'"),
        (FloatOnly(), TypeError, "int() argument must be a string, a bytes-like object or a real number, not 'FloatOnly'"),
        (Index("x"), TypeError, "__index__ returned non-int (type str)"),
    ],
    ids=["str", "None", "list", "bytes", "nan", "inf", "-inf", "complex", "float-only", "bad-index"],
)
def test_integer_conversion_errors(n, probe, owner, param, value, error, message):
    with pytest.raises(error) as ei:
        int_call(n, owner, param, value)()
    assert type(ei.value) is error
    assert str(ei.value) == message.format(p=param)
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
