"""Reference and memory leaks: every method, on its success path and on each
of its error paths (each argument rule, each kind of body failure), called
many times over, leaves the reference counts of its arguments, of the
defaults, of a result kept from an earlier call and of the class-level
objects as they were, and tracemalloc sees no growth beyond a small constant.

Counts of immortal objects (small ints, interned strings, None) never move,
so every argument here is a freshly made, mortal object.
"""

import gc
import os
import sys
import threading
import tracemalloc
import types

import numpy as np
import pytest

from conftest import interpreter_message

# The sanitized run (scripts/sanitize.sh) is far slower per allocation and
# looks for memory errors rather than counting; it sets a smaller number.
CALLS = int(os.environ.get("ZORVAN_REFLEAK_CALLS", "10000"))
WARMUP = 100
# Memory that one-off caches may take during the run (dict resizes, the
# type attribute cache, freelists). Anything leaked per call exceeds it:
# the smallest object is 16 bytes, so CALLS calls leak at least 16 * CALLS.
# The sanitized run sets its own (see scripts/sanitize.sh).
NOISE = int(os.environ.get("ZORVAN_REFLEAK_NOISE", max(16 * 1024, 4 * CALLS)))

MODEL = "Zorvan/Zorvan3-ASR-1.7B"
PADDING = "Padding size should be less than the corresponding input dimension"


def mortal(s):
    t = "".join([s[:1], s[1:]])
    assert sys.getrefcount(t) < 1000, "immortal"
    return t


class Boom(Exception):
    pass


class Counted:
    """A value made at run time that counts its live instances: one kept by
    a memo that turned over, or released once too often, shows in `live`."""

    live = 0

    def __init__(self):
        Counted.live += 1

    def __del__(self):
        Counted.live -= 1

    def __format__(self, format_spec):
        return "counted"


class CountedText(str):
    live = 0

    def __new__(cls, text):
        CountedText.live += 1
        return super().__new__(cls, text)

    def __del__(self):
        CountedText.live -= 1


def live_counted():
    return Counted.live + CountedText.live


def check(fn, watched, raises=None):
    """Calls fn CALLS times; raises = (type, text) for an error path."""

    def once():
        if raises is None:
            fn()
            return
        try:
            fn()
        except raises[0]:
            return
        pytest.fail("the error path did not raise")

    if raises is not None:
        with pytest.raises(raises[0]) as info:
            fn()
        assert str(info.value) == raises[1]
        # A text the module keeps and hands out again is watched as well.
        watched = watched + [a for a in info.value.args if sys.getrefcount(a) < 1000]
        del info
    for _ in range(WARMUP):
        once()
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    live_before = live_counted()
    tracemalloc.start(1)
    try:
        for _ in range(WARMUP):
            once()
        gc.collect()
        start = tracemalloc.take_snapshot()
        base = tracemalloc.get_traced_memory()[0]
        for _ in range(CALLS):
            once()
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - base
        if grown > NOISE:
            top = tracemalloc.take_snapshot().compare_to(start, "traceback")[:3]
            details = "\n".join(str(s) + "\n" + "\n".join(s.traceback.format()) for s in top)
            pytest.fail(f"{grown} bytes more after {CALLS} calls:\n{details}")
    finally:
        tracemalloc.stop()
    after = [sys.getrefcount(o) for o in watched]
    moved = [(repr(o)[:80], b, a) for o, b, a in zip(watched, before, after) if a != b]
    assert not moved, f"reference counts moved over {CALLS} calls: {moved}"
    assert live_counted() == live_before, "values made during the calls outlived them"


class Env:
    def __init__(self, mod, probe):
        self.m = mod
        self.probe = probe
        self.mixin = mod._Zorvan3ASR17BMixin
        self.Offline = mod.Zorvan3ASR17BOfflineASR
        self.Stream = mod.Zorvan3ASR17BStreamASR
        self.audio = np.zeros(160, np.float32)
        self.int_audio = np.zeros(160, np.int16)
        self.lang = mortal("en")
        self.offline = self.Offline(language=mortal("zh"))
        self.offline.load()
        self.stream = self.Stream(language=mortal("zh"))
        self.stream.load()
        self.model = self.offline._funasr_model

    def base(self):
        """The class-level objects, defaults and methods every case watches."""
        objs = [self.m, self.mixin, self.Offline, self.Stream, self.mixin._funasr_model_cache,
                self.mixin._funasr_cache_lock, self.model, self.offline, self.stream]
        for cls in (self.mixin, self.Offline, self.Stream):
            for name, member in vars(cls).items():
                fn = getattr(member, "__func__", member)
                if type(fn).__name__ == "function" and getattr(fn, "__module__", "") == self.m.__name__:
                    objs.append(fn)
                    if fn.__defaults__:
                        objs.append(fn.__defaults__)
                        objs.extend(d for d in fn.__defaults__ if sys.getrefcount(d) < 1000)
        return objs

    def raise_in(self, hook, exc_type, message):
        def hooked(*a, **kw):
            raise exc_type(message)

        self.probe.hooks[hook] = hooked


@pytest.fixture
def env(mod, probe, monkeypatch):
    # The stand-ins record every call; over 10,000 calls that log would hold
    # on to the arguments. Log lines are not passed on to logging either.
    monkeypatch.setattr(probe, "record", lambda *event: None)
    probe.hooks["log"] = lambda level, text: None
    mod._Zorvan3ASR17BMixin._funasr_model_cache.clear()
    yield Env(mod, probe)
    mod._Zorvan3ASR17BMixin._funasr_model_cache.clear()


CASES = {}


def leak_case(fn):
    CASES[fn.__name__] = fn
    return fn


def wrong_count(name, bound, n, given):
    s = "" if n == 1 else "s"
    return (TypeError, f"{name}() takes {bound} {n} positional argument{s} ({given} given)")


def wrong_type(param, expected, got):
    return (TypeError, f"Argument '{param}' has incorrect type (expected {expected}, got {got})")


# ---- _get_or_create_funasr_model --------------------------------------------


def config(**extra):
    return {mortal("model_name"): mortal(MODEL), **extra}


@leak_case
def get_or_create_hit(e):
    cfg = config(device=mortal("cpu"), merge_thr=0.5 + 0.25, max_new_tokens=10**20)
    kept = e.mixin._get_or_create_funasr_model(cfg)
    values = list(cfg.values())
    return (lambda: e.Offline._get_or_create_funasr_model(cfg)), [cfg, kept, *values], None


@leak_case
def get_or_create_creation(e):
    cfg = config(vad_model=mortal("vad"), spk_model=mortal("spk"), dtype=mortal("fp16"),
                 forced_aligner=mortal("aligner"), spk_mode=mortal("vad_segment"))
    e.probe.local_paths[cfg["spk_model"]] = mortal("/local/spk")
    values = list(cfg.values()) + list(e.probe.local_paths.values())

    def create():
        e.mixin.clear_cache_except()
        return e.mixin._get_or_create_funasr_model(cfg)

    return create, [cfg, *values], None


@leak_case
def get_or_create_argument_errors(e):
    cfg = config()
    sub = type("Mapping", (dict,), {})(cfg)
    calls = [
        (lambda: e.mixin._get_or_create_funasr_model(), wrong_count("_get_or_create_funasr_model", "exactly", 2, 1)),
        (lambda: e.mixin._get_or_create_funasr_model(cfg, cfg), wrong_count("_get_or_create_funasr_model", "exactly", 2, 3)),
        (lambda: e.mixin._get_or_create_funasr_model(cfg, x=cfg),
         (TypeError, "_get_or_create_funasr_model() got an unexpected keyword argument 'x'")),
        (lambda: e.mixin._get_or_create_funasr_model(cfg, config=cfg),
         (TypeError, "_get_or_create_funasr_model() got multiple values for keyword argument 'config'")),
        (lambda: e.mixin._get_or_create_funasr_model(None), wrong_type("config", "dict", "NoneType")),
        (lambda: e.mixin._get_or_create_funasr_model(sub), wrong_type("config", "dict", "Mapping")),
        (lambda: e.mixin._get_or_create_funasr_model(**{"config": cfg, 1: 2}), (TypeError, "keywords must be strings")),
    ]
    return calls, [cfg, sub], "many"


@leak_case
def get_or_create_body_errors(e):
    class FormatRaises:
        def __format__(self, format_spec):
            raise Boom("format")

    class Refusing:
        def __enter__(self):
            raise Boom("enter")

        def __exit__(self, *exc):
            return False

    odd_value = FormatRaises()
    no_name = {mortal("device"): mortal("cpu")}
    bad_field = config(merge_thr=odd_value)
    cfg = config()
    locked = type("Locked", (e.Offline,), {"_funasr_cache_lock": Refusing()})
    no_cache = type("NoCache", (e.Offline,), {"_funasr_model_cache": None, "_funasr_cache_lock": threading.Lock()})

    def with_hook(name, exc_type, message, call):
        def run():
            e.raise_in(name, exc_type, message)
            try:
                call()
            finally:
                e.probe.hooks.pop(name)

        return run

    def after_store():
        # The loaded line fails after the entry is stored; clear for the next.
        e.probe.hooks["log"] = lambda level, t: (_ for _ in ()).throw(Boom("log"))
        try:
            e.mixin._get_or_create_funasr_model(cfg)
        finally:
            e.probe.hooks["log"] = lambda level, t: None
            e.mixin.clear_cache_except()

    calls = [
        (lambda: e.mixin._get_or_create_funasr_model(no_name), (KeyError, "'model_name'")),
        (lambda: e.mixin._get_or_create_funasr_model(bad_field), (Boom, "format")),
        (with_hook("resolve_device", Boom, "device", lambda: e.mixin._get_or_create_funasr_model(cfg)), (Boom, "device")),
        (with_hook("AutoModel", Boom, "auto", lambda: e.mixin._get_or_create_funasr_model(cfg)), (Boom, "auto")),
        (with_hook("resolve_modelscope_cache", Boom, "cache", lambda: e.mixin._get_or_create_funasr_model(cfg)),
         (Boom, "cache")),
        (after_store, (Boom, "log")),
        (lambda: locked._get_or_create_funasr_model(cfg), (Boom, "enter")),
        (lambda: no_cache._get_or_create_funasr_model(cfg), (TypeError, interpreter_message(lambda: "key" in None))),
    ]
    e.mixin.clear_cache_except()
    return calls, [no_name, bad_field, odd_value, cfg, locked, no_cache, *no_name.values(), *cfg.values()], "many"


# ---- clear_cache_except -----------------------------------------------------


@leak_case
def clear_cache_except_success(e):
    keep = mortal("key-b")
    models = [object(), object(), object()]
    names = [mortal("key-a"), keep, mortal("key-c")]

    def clear():
        cache = e.mixin._funasr_model_cache
        for k, v in zip(names, models):
            cache[k] = v
        e.Stream.clear_cache_except(keep)
        e.mixin.clear_cache_except(keep_key=keep)
        e.mixin.clear_cache_except()

    return clear, [keep, *models, *names], None


@leak_case
def clear_cache_except_errors(e):
    sub = type("Text", (str,), {})("k")
    keep = mortal("keep")

    class NeRaises:
        def __hash__(self):
            return 7

        def __ne__(self, other):
            raise Boom("ne")

    hostile = type("Hostile", (e.Offline,), {"_funasr_model_cache": {NeRaises(): 1},
                                            "_funasr_cache_lock": threading.Lock()})

    def logging_fails():
        e.mixin._funasr_model_cache[keep] = keep
        e.probe.hooks["log"] = lambda level, t: (_ for _ in ()).throw(Boom("log"))
        try:
            e.mixin.clear_cache_except()
        finally:
            e.probe.hooks["log"] = lambda level, t: None

    calls = [
        (lambda: e.mixin.clear_cache_except(keep, keep), wrong_count("clear_cache_except", "at most", 2, 3)),
        (lambda: e.mixin.clear_cache_except(5), wrong_type("keep_key", "str", "int")),
        (lambda: e.mixin.clear_cache_except(sub), wrong_type("keep_key", "str", "Text")),
        (lambda: e.mixin.clear_cache_except(key=keep), (TypeError, "clear_cache_except() got an unexpected keyword argument 'key'")),
        (lambda: hostile.clear_cache_except(keep), (Boom, "ne")),
        (logging_fails, (Boom, "log")),
    ]
    return calls, [sub, keep, hostile, hostile._funasr_model_cache], "many"


# ---- _load_funasr_model -----------------------------------------------------


@leak_case
def load_funasr_model_success(e):
    eng = e.Offline(enable_spk=True, spk_model=mortal("spk"), vad_model=mortal("vad"),
                    spk_mode=mortal("default"), max_num_spks=10**20, device=mortal("cpu"))
    eng.load()
    attrs = [eng.spk_model, eng.vad_model, eng.spk_mode, eng.max_num_spks, eng.device, eng._funasr_model,
             eng._funasr_model.cb_model.spectral_cluster]
    return eng._load_funasr_model, [eng, *attrs], None


@leak_case
def load_funasr_model_errors(e):
    eng = e.Offline()
    eng.load()
    no_device = e.Offline()
    del no_device.device
    odd_dtype = e.Offline()
    odd_dtype.dtype = None

    def cache_fails():
        e.mixin.clear_cache_except()
        e.raise_in("AutoModel", Boom, "auto")
        try:
            eng._load_funasr_model()
        finally:
            e.probe.hooks.pop("AutoModel")

    def loaded_line_fails():
        e.probe.hooks["log"] = lambda level, t: (_ for _ in ()).throw(Boom("log"))
        try:
            eng._load_funasr_model()
        finally:
            e.probe.hooks["log"] = lambda level, t: None

    calls = [
        (lambda: eng._load_funasr_model(eng), wrong_count("_load_funasr_model", "exactly", 1, 2)),
        (lambda: eng._load_funasr_model(x=1), (TypeError, "_load_funasr_model() got an unexpected keyword argument 'x'")),
        (no_device._load_funasr_model,
         (AttributeError, "'Zorvan3ASR17BOfflineASR' object has no attribute 'device'")),
        (odd_dtype._load_funasr_model, (AttributeError, "'NoneType' object has no attribute 'lower'")),
        (cache_fails, (Boom, "auto")),
        (loaded_line_fails, (Boom, "log")),
    ]
    return calls, [eng, no_device, odd_dtype], "many"


# ---- _transcribe_with_funasr ------------------------------------------------


@leak_case
def transcribe_with_funasr_success(e):
    eng = e.offline
    result = {"text": mortal("t"), "sentence_info": [{"text": mortal("s"), "timestamp": [[1, 2]]}],
              "timestamp": [[0, 10**20]]}
    e.probe.hooks["generate"] = lambda model, **kw: [result]
    kept = eng._transcribe_with_funasr(e.audio, e.lang)

    def calls():
        eng._transcribe_with_funasr(e.audio, e.lang)
        eng._transcribe_with_funasr(e.int_audio, e.lang, True)
        eng._transcribe_with_funasr(audio=e.audio, language=e.lang, output_timestamp=False)

    return calls, [eng, kept, result, *result.values(), e.audio, e.int_audio, e.lang], None


@leak_case
def transcribe_with_funasr_fallback(e):
    eng = e.offline
    def generate(model, **kw):
        raise RuntimeError(PADDING)

    pair = ([{"text": mortal("f")}], mortal("meta"))
    e.probe.hooks["generate"] = generate
    e.probe.hooks["inference"] = lambda inner, **kw: pair
    return (lambda: eng._transcribe_with_funasr(e.audio, e.lang)), [eng, pair, *pair, e.audio, e.lang], None


@leak_case
def transcribe_with_funasr_argument_errors(e):
    eng = e.offline
    sub = type("Text", (str,), {})("zh")
    name = "_transcribe_with_funasr"
    calls = [
        (lambda: eng._transcribe_with_funasr(e.audio), wrong_count(name, "at least", 3, 2)),
        (lambda: eng._transcribe_with_funasr(e.audio, e.lang, None, None), wrong_count(name, "at most", 4, 5)),
        (lambda: eng._transcribe_with_funasr(e.audio, None), wrong_type("language", "str", "NoneType")),
        (lambda: eng._transcribe_with_funasr(e.audio, sub), wrong_type("language", "str", "Text")),
        (lambda: eng._transcribe_with_funasr(e.audio, e.lang, 1), wrong_type("output_timestamp", "bool", "int")),
        (lambda: eng._transcribe_with_funasr(e.audio, e.lang, audio=e.audio),
         (TypeError, f"{name}() got multiple values for keyword argument 'audio'")),
        (lambda: eng._transcribe_with_funasr(e.audio, e.lang, x=1),
         (TypeError, f"{name}() got an unexpected keyword argument 'x'")),
    ]
    return calls, [eng, sub, e.audio, e.lang], "many"


@leak_case
def transcribe_with_funasr_body_errors(e):
    eng = e.offline
    spk = e.Offline(enable_spk=True, preset_spk_num=mortal("3"))
    spk.load()
    converting = e.Offline()
    converting._convert_funasr_results = lambda results: tuple(results)
    no_dtype = object()

    def toolkit(generate=None, inference=None):
        def run():
            if generate:
                e.probe.hooks["generate"] = generate
            if inference:
                e.probe.hooks["inference"] = inference
            try:
                eng._transcribe_with_funasr(e.audio, e.lang)
            finally:
                e.probe.hooks.pop("generate", None)
                e.probe.hooks.pop("inference", None)

        return run

    def padding(model, **kw):
        raise RuntimeError(PADDING)

    def other(model, **kw):
        raise RuntimeError("other")

    def inner_fails(inner, **kw):
        raise Boom("inner")

    calls = [
        (lambda: eng._transcribe_with_funasr(no_dtype, e.lang), (AttributeError, "'object' object has no attribute 'dtype'")),
        (toolkit(generate=other), (RuntimeError, "other")),
        (toolkit(generate=lambda model, **kw: (_ for _ in ()).throw(ValueError(PADDING))), (ValueError, PADDING)),
        (toolkit(generate=padding, inference=inner_fails), (Boom, "inner")),
        (toolkit(generate=padding, inference=lambda inner, **kw: ([], 1, 2)),
         (ValueError, "too many values to unpack (expected 2)")),
        (toolkit(generate=lambda model, **kw: ({"text": "t"},)), wrong_type("funasr_results", "list", "tuple")),
        (lambda: spk._transcribe_with_funasr(e.audio, e.lang),
         (TypeError, "'>' not supported between instances of 'str' and 'int'")),
        (lambda: converting._transcribe_with_funasr(e.audio, e.lang), (TypeError, "Expected list, got tuple")),
    ]
    return calls, [eng, spk, converting, no_dtype, e.audio, e.lang, spk.preset_spk_num], "many"


# ---- _convert_funasr_results ------------------------------------------------


@leak_case
def convert_funasr_results_success(e):
    sentence = {"text": "", "sentence": mortal("s"), "start": 10**20, "end": 1.5 + 1, "spk": mortal("A")}
    results = [{"text": mortal("t"), "language": mortal("en"), "sentence_info": [sentence, {"text": mortal("u")}],
                "timestamp": [[1, 2]], "key": mortal("k")}, {}]

    class Getter:
        def get(self, key, default=None):
            return default

    results.append(Getter())
    kept = e.mixin._convert_funasr_results(results)
    watched = [results, *results, sentence, *sentence.values(), *results[0].values(), kept]
    return (lambda: e.Stream._convert_funasr_results(results)), watched, None


@leak_case
def convert_funasr_results_errors(e):
    sub = type("Records", (list,), {})()
    lst = [{"text": "t"}]
    name = "_convert_funasr_results"

    class GetRaises:
        def get(self, key, default=None):
            raise Boom("get")

    getter = GetRaises()
    calls = [
        (lambda: e.mixin._convert_funasr_results(None), wrong_type("funasr_results", "list", "NoneType")),
        (lambda: e.mixin._convert_funasr_results(sub), wrong_type("funasr_results", "list", "Records")),
        (lambda: e.mixin._convert_funasr_results(), wrong_count(name, "exactly", 1, 0)),
        (lambda: e.mixin._convert_funasr_results(lst, lst), wrong_count(name, "exactly", 1, 2)),
        (lambda: e.mixin._convert_funasr_results(results=lst), (TypeError, f"{name}() got an unexpected keyword argument 'results'")),
        (lambda: e.mixin._convert_funasr_results([lst[0], 5]), (AttributeError, interpreter_message(lambda: (5).get))),
        (lambda: e.mixin._convert_funasr_results([getter]), (Boom, "get")),
        (lambda: e.mixin._convert_funasr_results([{"sentence_info": 5}]), (TypeError, interpreter_message(lambda: iter(5)))),
        (lambda: e.mixin._convert_funasr_results([{"sentence_info": [getter]}]), (Boom, "get")),
    ]
    return calls, [sub, lst, lst[0], getter], "many"


# ---- the engines' __init__ -------------------------------------------------


@leak_case
def offline_init_success(e):
    kw = {"device": mortal("cpu"), "model": mortal("m"), "enable_spk": True, "language": mortal("en")}
    dtype, batch = mortal("fp16"), 10**20
    return (lambda: e.Offline(dtype, batch, 7.9, ncpu=True, **kw)), [dtype, batch, *kw.values()], None


@leak_case
def offline_init_errors(e):
    dtype = mortal("fp16")
    ncpu = mortal("4")
    name = "__init__"

    def base_fails(self, **kw):
        raise Boom("base")

    def failing_base():
        e.probe.hooks["BaseASR.__init__"] = base_fails
        try:
            e.Offline(dtype)
        finally:
            e.probe.hooks.pop("BaseASR.__init__")

    def model_type_gone():
        saved = e.m.ModelType
        e.m.ModelType = None
        try:
            e.Offline(dtype)
        finally:
            e.m.ModelType = saved

    calls = [
        (lambda: e.Offline(dtype, 1, 2, 3, 4), wrong_count(name, "at most", 5, 6)),
        (lambda: e.Offline(None), wrong_type("dtype", "str", "NoneType")),
        (lambda: e.Offline(ncpu=ncpu), wrong_type("ncpu", "int", "str")),
        (lambda: e.Offline(ncpu=float("nan")), (ValueError, "cannot convert float NaN to integer")),
        (lambda: e.Offline(dtype, dtype=dtype), (TypeError, f"{name}() got multiple values for keyword argument 'dtype'")),
        (failing_base, (Boom, "base")),
        (model_type_gone, (AttributeError, "'NoneType' object has no attribute 'ZORVAN3_ASR_17B'")),
    ]
    return calls, [dtype, ncpu], "many"


@leak_case
def stream_init_success(e):
    kw = {"device": mortal("cpu"), "spk_mode": mortal("vad_segment")}
    sec = 0.25 + 0.25
    dtype = mortal("bf16")
    return (lambda: e.Stream(dtype, 10**20, streaming_segment_sec=sec, **kw)), [dtype, sec, *kw.values()], None


@leak_case
def stream_init_errors(e):
    sec = mortal("3")
    calls = [
        (lambda: e.Stream(streaming_segment_sec=sec), (TypeError, "must be real number, not str")),
        (lambda: e.Stream(streaming_segment_sec=0.0),
         (ValueError, "streaming_segment_sec must give a positive segment length, got 0.0")),
        (lambda: e.Stream("", 1, 2, 3.0, 4, 5), wrong_count("__init__", "at most", 6, 7)),
        (lambda: e.Stream(ncpu=None), wrong_type("ncpu", "int", "NoneType")),
    ]
    return calls, [sec], "many"


# ---- load, transcribe, stream_generate, reset of both engines ---------------


@leak_case
def load_both(e):
    def calls():
        e.offline.load()
        e.stream.load()

    return calls, [], None


@leak_case
def load_errors(e):
    broken = e.Stream()
    del broken.model_name
    calls = [
        (lambda: e.offline.load(1), wrong_count("load", "exactly", 1, 2)),
        (lambda: e.stream.load(x=1), (TypeError, "load() got an unexpected keyword argument 'x'")),
        (broken.load, (AttributeError, "'Zorvan3ASR17BStreamASR' object has no attribute 'model_name'")),
    ]
    return calls, [broken], "many"


@leak_case
def transcribe_both(e):
    extra = mortal("ignored")

    def calls():
        e.offline.transcribe(e.audio)
        e.offline.transcribe(e.audio, "", output_timestamp=extra)
        e.stream.transcribe(e.int_audio, e.lang, x=extra)
        e.stream.transcribe(audio=e.audio, language="")

    kept = e.offline.transcribe(e.audio)
    return calls, [extra, kept, e.audio, e.int_audio, e.lang, e.offline.language, e.stream.language], None


@leak_case
def transcribe_errors(e):
    no_language = e.Offline()
    del no_language.language
    returns_tuple = type("T", (e.Offline,), {"_transcribe_with_funasr": lambda self, a, l, o=None: ()})()

    def toolkit_fails(eng):
        def run():
            e.raise_in("generate", Boom, "toolkit")
            try:
                eng.transcribe(e.audio)
            finally:
                e.probe.hooks.pop("generate")

        return run

    calls = [
        (lambda: e.offline.transcribe(), wrong_count("transcribe", "at least", 2, 1)),
        (lambda: e.stream.transcribe(e.audio, e.lang, e.lang), wrong_count("transcribe", "at most", 3, 4)),
        (lambda: e.stream.transcribe(e.audio, None), wrong_type("language", "str", "NoneType")),
        (lambda: e.offline.transcribe(e.audio, e.lang, language=e.lang),
         (TypeError, "transcribe() got multiple values for keyword argument 'language'")),
        (lambda: no_language.transcribe(e.audio, ""),
         (AttributeError, "'Zorvan3ASR17BOfflineASR' object has no attribute 'language'")),
        (toolkit_fails(e.offline), (Boom, "toolkit")),
        (toolkit_fails(e.stream), (Boom, "toolkit")),
        (lambda: returns_tuple.transcribe(e.audio), (TypeError, "Expected list, got tuple")),
    ]
    return calls, [no_language, returns_tuple, e.audio, e.lang], "many"


@leak_case
def offline_stream_generate(e):
    final = types.SimpleNamespace()  # true by default
    kept = e.offline.stream_generate(e.audio)
    return (lambda: e.offline.stream_generate(e.audio, final, e.lang)), [final, kept, e.audio, e.lang], None


@leak_case
def stream_generate_segments(e):
    chunk = np.zeros(48000, np.float32)
    tail = np.zeros(1000, np.float32)
    eng = e.stream

    def calls():
        eng.stream_generate(chunk)  # one segment, the chunk itself
        eng.stream_generate(tail)
        eng.stream_generate(chunk, language="")  # cut across two chunks
        eng.stream_generate(tail, True, e.lang)  # and the tail

    calls()
    kept = eng.stream_generate(chunk)
    return calls, [chunk, tail, kept, e.lang, eng.language], None


@leak_case
def stream_generate_errors(e):
    eng = e.stream
    chunk = np.zeros(48000, np.float32)

    class BoolRaises:
        def __bool__(self):
            raise Boom("bool")

    odd = BoolRaises()
    pairless = type("P", (e.Stream,), {"_extract_segment": lambda self, n: None})()
    pairless.load()

    def with_hook(name, message):
        def run():
            e.raise_in(name, Boom, message)
            try:
                eng.stream_generate(chunk)
            finally:
                e.probe.hooks.pop(name)

        return run

    calls = [
        (lambda: eng.stream_generate(chunk, odd), (Boom, "bool")),
        (lambda: eng.stream_generate(chunk, False, "zh", 1), wrong_count("stream_generate", "at most", 4, 5)),
        (lambda: eng.stream_generate(chunk, language=None), wrong_type("language", "str", "NoneType")),
        (lambda: e.offline.stream_generate(chunk, odd), (Boom, "bool")),
        (with_hook("normalize_audio", "normalize"), (Boom, "normalize")),
        (with_hook("generate", "segment"), (Boom, "segment")),
        (lambda: (pairless.reset(), pairless.stream_generate(chunk)),
         (TypeError, "cannot unpack non-iterable NoneType object")),
    ]
    return calls, [chunk, odd, pairless, eng], "many"


@leak_case
def extract_segment(e):
    eng = e.stream
    a, b = np.zeros(30000, np.float32), np.zeros(30000, np.float32)
    n = 10**5 // 2 - 2000  # 48000, mortal

    def calls():
        eng.audio_buffer = [a, b]
        eng._extract_segment(n)  # straddles b
        eng.audio_buffer = [a]
        eng._extract_segment(n_samples=30000.5)  # all of it, n converted
        eng.audio_buffer = []
        eng._extract_segment(n)

    return calls, [a, b, n], None


@leak_case
def extract_segment_errors(e):
    eng = e.stream
    n = mortal("x")

    def buffer(value):
        def run():
            eng.audio_buffer = value
            eng._extract_segment(10)

        return run

    calls = [
        (lambda: eng._extract_segment(n), wrong_type("n_samples", "int", "str")),
        (lambda: eng._extract_segment(), wrong_count("_extract_segment", "exactly", 2, 1)),
        (buffer(None), (TypeError, interpreter_message(lambda: iter(None)))),
        (buffer([object()]), (TypeError, "object of type 'object' has no len()")),
    ]
    return calls, [n], "many"


@leak_case
def reset_both(e):
    chunk = np.zeros(100, np.float32)

    def calls():
        e.stream.stream_generate(chunk)
        e.stream.reset()
        e.offline.reset()

    return calls, [chunk], None


@leak_case
def reset_errors(e):
    calls = [
        (lambda: e.stream.reset(1), wrong_count("reset", "exactly", 1, 2)),
        (lambda: e.offline.reset(x=1), (TypeError, "reset() got an unexpected keyword argument 'x'")),
        (lambda: e.Stream.reset(5),
         (AttributeError, interpreter_message(lambda: setattr(5, "audio_buffer", [])))),
    ]
    return calls, [], "many"


# ---- alternating inputs ------------------------------------------------------
# One configuration repeated never turns over what the module remembers
# between calls; these rotate several, with values made during the run.


@leak_case
def load_alternating_configurations(e):
    Sub = type("Sub", (e.Offline,), {})
    engines = [
        e.Offline(mortal("fp16"), 10**6, ncpu=10**7, merge_thr=0.5 + 0.25, language=mortal("en")),
        e.Stream(max_new_tokens=10**6 + 1, device=mortal("cpu"), enable_spk=True,
                 vad_model=mortal("vad"), spk_model=mortal("spk"), spk_mode=mortal("default")),
        Sub(dtype=mortal("Float32"), max_new_tokens=10**6 + 2, spk_device=mortal("cuda")),
    ]
    turn = iter(range(10**9))

    def calls():
        i = next(turn)
        eng = engines[i % 3]
        # Fresh values each time: a precision text, a thread count and a
        # merge threshold that is formatted into the key.
        eng.dtype = CountedText(("fp16", "bf16", "fp32")[i % 3])
        eng.ncpu = 10**9 + i
        eng.merge_thr = Counted()
        eng.load()

    for _ in range(3):
        calls()
    models = [eng._funasr_model for eng in engines]
    return calls, [*engines, *models, Sub], None


SENTENCE_ORDERS = [
    ("text", "start", "end", "spk", "timestamp"),
    ("timestamp", "spk", "end", "start", "text"),
    ("sentence", "start", "end"),
    ("start", "sentence", "spk", "extra"),
    ("text", "sentence", "start", "end", "spk", "timestamp"),
    ("end", "text"),
    ("spk",),
    ("extra", "text", "timestamp"),
    ("start", "end", "text", "spk"),
    ("sentence", "timestamp", "text", "start", "end", "spk"),
]


def rotating_results(i):
    """Toolkit results whose shapes (record keys, sentence key orders,
    sentence counts) change from call to call; every value is new."""
    order = SENTENCE_ORDERS[i % len(SENTENCE_ORDERS)]
    sentences = [{k: (CountedText("s") if k in ("text", "sentence") else Counted()) for k in order}
                 for _ in range(1 + i % 3)]
    record = {"text": CountedText("t"), "language": CountedText("en")}
    if i % 4 in (1, 3):
        record["sentence_info"] = sentences
    if i % 4 in (2, 3):
        record["timestamp"] = [Counted()]
    return [record, {"text": CountedText("u"), "sentence_info": sentences[:1]}][: 1 + i % 2]


@leak_case
def convert_alternating_shapes(e):
    turn = iter(range(10**9))
    return (lambda: e.mixin._convert_funasr_results(rotating_results(next(turn)))), [], None


@leak_case
def transcribe_alternating(e):
    spk = e.Offline(enable_spk=True, preset_spk_num=10**6)
    spk.load()
    engines = [e.offline, e.stream, spk]
    turn = iter(range(10**9))
    e.probe.hooks["generate"] = lambda model, **kw: rotating_results(next(turn))

    def calls():
        i = next(turn)
        engines[i % 3]._transcribe_with_funasr(e.audio, mortal(("zh", "en", "ja")[i % 3]), (None, True, False)[i % 3])
        engines[(i + 1) % 3].transcribe(e.int_audio, ("", mortal("fr"))[i % 2])

    return calls, [*engines, e.audio, e.int_audio], None


@leak_case
def refusals_alternating_types(e):
    # The refusal text names the type, which changes from call to call.
    texts = [type(f"Text{k}", (CountedText,), {}) for k in range(3)]
    others = [type(f"Other{k}", (Counted,), {}) for k in range(3)]
    turn = iter(range(10**9))

    def calls():
        i = next(turn)
        for call in (
            lambda: e.offline.transcribe(e.audio, texts[i % 3]("zh")),
            lambda: e.stream.stream_generate(e.audio, False, others[i % 3]()),
            lambda: e.mixin.clear_cache_except(texts[(i + 1) % 3]("k")),
            lambda: e.Offline(ncpu=others[(i + 2) % 3]()),
        ):
            try:
                call()
            except TypeError:
                pass
            else:
                pytest.fail("accepted")

    return calls, [*texts, *others], None


@leak_case
def stream_alternating_chunks(e):
    eng = e.stream
    sizes = [100, 47_900, 48_000, 96_001, 1]
    turn = iter(range(10**9))
    e.probe.hooks["generate"] = lambda model, **kw: rotating_results(next(turn))

    def calls():
        i = next(turn)
        eng.stream_generate(np.zeros(sizes[i % 5], np.float32), i % 7 == 6, ("", mortal("zh"))[i % 2])

    return calls, [eng], None


# The counts are of process-wide objects (the classes, their methods, the
# cache), which a test of another module may leave holding a reference that
# goes only later. The cases run as a block in one worker, as a module's
# tests do in a plain run: there the random order keeps them together.
@pytest.mark.xdist_group("refleaks")
@pytest.mark.parametrize("name", list(CASES))
def test_no_leak(name, env):
    made, watched, kind = CASES[name](env)
    watched = watched + env.base()
    if kind == "many":
        for fn, raises in made:
            check(fn, watched, raises)
    else:
        check(made, watched)
