"""Plain-Python models the fuzz targets check the module against: the calling
rules (what a call should be refused with, before any body runs), and, from
the reference of the module's steps (reference/zorvan3_asr_17b.py), the
result conversion and the streaming buffer. Test oracles only: never
installed, never imported by the module."""

import math
import os
import sys

import numpy as np

from grammar import Tracked

_REFERENCE = None


def reference():
    """The reference module, imported at first use: it imports the host's
    modules, which are on the path only once a target has put them there."""
    global _REFERENCE
    if _REFERENCE is None:
        path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "reference")
        if path not in sys.path:
            sys.path.insert(0, path)
        import zorvan3_asr_17b

        _REFERENCE = zorvan3_asr_17b
    return _REFERENCE

REQ = object()   # a required parameter

# class name -> method -> (parameters after self/cls as (name, rule, default), what **kwargs does)
# rules: str, str?, dict, list, bool?, int, real, truth, any
_OFFLINE_INIT = [("dtype", "str", ""), ("max_inference_batch_size", "int", 32),
                 ("max_new_tokens", "int", 256), ("ncpu", "int", 4)]
_STREAM_INIT = [("dtype", "str", ""), ("max_inference_batch_size", "int", 32),
                ("max_new_tokens", "int", 256), ("streaming_segment_sec", "real", 3.0),
                ("ncpu", "int", 4)]
_TRANSCRIBE = [("audio", "any", REQ), ("language", "str", "zh")]
_STREAM_GEN = [("audio", "any", REQ), ("is_final", "truth", False), ("language", "str", "zh")]

MIXIN = {
    "_get_or_create_funasr_model": ([("config", "dict", REQ)], None),
    "clear_cache_except": ([("keep_key", "str?", None)], None),
    "_load_funasr_model": ([], None),
    "_transcribe_with_funasr": ([("audio", "any", REQ), ("language", "str", REQ),
                                 ("output_timestamp", "bool?", None)], None),
    "_convert_funasr_results": ([("funasr_results", "list", REQ)], None),
}
OFFLINE = {
    "__init__": (_OFFLINE_INIT, "collect"),
    "load": ([], None),
    "transcribe": (_TRANSCRIBE, "drop"),
    "stream_generate": (_STREAM_GEN, None),
    "reset": ([], None),
}
STREAM = {
    "__init__": (_STREAM_INIT, "collect"),
    "load": ([], None),
    "transcribe": (_TRANSCRIBE, "drop"),
    "_extract_segment": ([("n_samples", "int", REQ)], None),
    "stream_generate": (_STREAM_GEN, None),
    "reset": ([], None),
}
PARAM_NAMES = sorted({p[0] for t in (MIXIN, OFFLINE, STREAM) for ps, _ in t.values() for p in ps})

UNKNOWN = "unknown"      # the model cannot tell (a hostile object is asked)
PASSES = "passes"        # the arguments are accepted; the body runs


def tp_name(t):
    """The interpreter's internal name of a type, as its messages show it."""
    if t.__flags__ & (1 << 9) or t.__module__ == "builtins":
        return t.__name__
    return f"{t.__module__}.{t.__qualname__}"


def _plain(v):
    return not isinstance(v, Tracked)


def _outcome(fn):
    try:
        fn()
    except Exception as e:  # noqa: BLE001 - the model reports what the interpreter raises
        return ("raise", type(e), str(e), None)
    return None


def predict_call(name, params, star, args, kwargs, implicit_name="self"):
    """What the calling rules make of a call: ("raise", type, message,
    note_expected) for a refusal, PASSES or UNKNOWN. ``args`` exclude self
    or cls, which is given by position (its name is ``implicit_name``, None
    for a static method); ``kwargs`` is a list of (name, value) pairs in
    order."""
    implicit = 0 if implicit_name is None else 1
    # The caller's **kwargs are merged by the interpreter before anything is
    # refused: a key whose comparison runs code may raise there, first.
    for k, _ in kwargs:
        if not _plain(k) and type(k).__eq__ is not str.__eq__:
            return UNKNOWN
    for k, _ in kwargs:
        if not isinstance(k, str):   # the interpreter refuses it before the call
            return ("raise", TypeError, "keywords must be strings", None)
    npos = implicit + len(args)
    nmax = implicit + len(params)
    has_opt = any(p[2] is not REQ for p in params)
    if npos > nmax:
        word = "at most" if has_opt else "exactly"
        return ("raise", TypeError,
                f"{name}() takes {word} {nmax} positional argument{'' if nmax == 1 else 's'} ({npos} given)",
                None)
    for k, _ in kwargs:
        if not isinstance(k, str):
            return ("raise", TypeError, "keywords must be strings", None)
    filled = {}
    for (pname, _, _), v in zip(params, args):
        filled[pname] = v
    for k, v in kwargs:
        if not _plain(k) and type(k).__eq__ is not str.__eq__:
            return UNKNOWN
        match = None
        for pname, _, _ in params:
            if pname == k:
                match = pname
        if match is None:
            # The bound first parameter is matched too, and is always filled.
            if implicit_name is not None and k == implicit_name:
                return ("raise", TypeError, f"{name}() got multiple values for keyword argument '{k}'", None)
            if star is None:
                return ("raise", TypeError, f"{name}() got an unexpected keyword argument '{k}'", None)
            continue
        if match in filled and list(p[0] for p in params).index(match) < len(args):
            return ("raise", TypeError, f"{name}() got multiple values for keyword argument '{k}'", None)
        filled[match] = v
    nreq = sum(1 for p in params if p[2] is REQ)
    given = implicit
    for pname, _, default in params:
        if default is not REQ:
            break
        if pname not in filled:
            word = "at least" if has_opt else "exactly"
            n = implicit + nreq
            return ("raise", TypeError,
                    f"{name}() takes {word} {n} positional argument{'' if n == 1 else 's'} ({given} given)",
                    None)
        given += 1
    values = [(pname, rule, filled.get(pname, default)) for pname, rule, default in params]
    converted = []
    for pname, rule, v in values:
        if rule == "int":
            if type(v) is int:
                pass
            elif not _plain(v):
                return UNKNOWN
            else:
                t = type(v)
                if (hasattr(t, "__index__") or hasattr(t, "__int__") or hasattr(t, "__float__")
                        or isinstance(v, complex)):
                    bad = _outcome(lambda: int(v))
                    if bad:
                        return bad
                else:
                    return ("raise", TypeError,
                            f"Argument '{pname}' has incorrect type (expected int, got {tp_name(t)})", None)
        elif rule == "real":
            if type(v) is float:
                pass
            elif not _plain(v):
                return UNKNOWN
            else:
                bad = _outcome(lambda: math.copysign(v, 1.0))
                if bad:
                    return bad
                sec = math.copysign(v, 1.0) if not isinstance(v, float) else v
                converted.append(sec)
        elif rule == "truth":
            if v is True or v is False or v is None:
                pass
            elif not _plain(v):
                return UNKNOWN
            else:
                bad = _outcome(lambda: bool(v))
                if bad:
                    return bad
    for pname, rule, v in values:
        want = {"str": str, "str?": str, "dict": dict, "list": list, "bool?": bool}.get(rule)
        if want is None:
            continue
        if type(v) is want or (v is None and rule.endswith("?")):
            continue
        note = isinstance(v, want)
        return ("raise", TypeError,
                f"Argument '{pname}' has incorrect type (expected {want.__name__}, got {tp_name(type(v))})",
                note)
    return PASSES


# ---------------------------------------------------------------- conversion


def ref_convert(results):
    return reference()._Zorvan3ASR17BMixin._convert_funasr_results(results)


def canon(x, tags, fresh):
    """A comparable picture of a result: objects that came from the input
    are named by their tag (the very object must come back), new dicts and
    lists are pictured by their contents, and new lists are collected in
    ``fresh`` to check that none is shared."""
    t = tags.get(id(x))
    if t is not None:
        return ("in", t)
    if type(x) is dict:
        return ("dict", [(canon(k, tags, fresh), canon(v, tags, fresh)) for k, v in x.items()])
    if type(x) is list:
        fresh.append(x)
        return ("list", [canon(v, tags, fresh) for v in x])
    if isinstance(x, np.ndarray):
        return ("array", x.dtype.str, x.shape, x.tobytes())
    return ("value", tp_name(type(x)), repr(x))


# ---------------------------------------------------------------- streaming


def segment_samples(sec, rate=16000):
    return int(float(sec) * rate)


class StreamModel:
    """The stream buffer as the reference engine keeps it: ``feed`` runs its
    ``stream_generate`` and hands each segment and tail to ``transcribe``;
    ``buf`` is what the buffer holds, as one array, and ``total`` its count."""

    def __init__(self, seg):
        self.seg = seg
        self.sink = None

        class Engine(reference().Zorvan3ASR17BStreamASR):
            def load(engine):
                engine._funasr_model = "loaded"

            def _transcribe_with_funasr(engine, audio, language, output_timestamp=None):
                if self.sink is not None:
                    self.sink(audio)
                return []

        self.engine = Engine()
        self.engine.streaming_segment_samples = seg

    @property
    def buf(self):
        chunks = self.engine.audio_buffer
        return np.concatenate(chunks) if chunks else np.zeros(0, np.float32)

    @buf.setter
    def buf(self, value):
        self.engine.audio_buffer = [value] if len(value) else []

    @property
    def total(self):
        return self.engine._buffer_total

    @total.setter
    def total(self, value):
        self.engine._buffer_total = value

    def feed(self, chunk, is_final, transcribe=None):
        """Runs one call; what it transcribes goes to ``transcribe``."""
        outer, self.sink = self.sink, transcribe
        try:
            self.engine.stream_generate(chunk, is_final)
        finally:
            self.sink = outer

    def extract(self, n):
        """What _extract_segment(n) takes out."""
        segment, _ = self.engine._extract_segment(max(n, 0))
        return segment
