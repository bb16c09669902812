#!/usr/bin/env python3
"""Fuzz target: the calling rules of all sixteen methods. The bytes pick a
method, how it is reached (bound, through the class, a class built anew)
and its positional and keyword arguments from the value grammar (hostile
objects included). A refusal the plain model of the rules predicts must be
raised with its exact text (and its note for a subclass), with nothing
changed and no outside component called; whatever the call raises must be
an argument error or what a hostile object raised, never SystemError."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import grammar as g  # noqa: E402
from grammar import Bytes, OracleMismatch  # noqa: E402
import oracle  # noqa: E402

sys.path.insert(0, g.host_path())
import numpy as np  # noqa: E402
import probe  # noqa: E402
import models.zorvan3_asr_17b as mod  # noqa: E402

# The host's log lines are recorded, not printed (warnings would flood the log).
probe.hooks["log"] = lambda level, text: None

M = mod._Zorvan3ASR17BMixin
Off = mod.Zorvan3ASR17BOfflineASR
Stream = mod.Zorvan3ASR17BStreamASR
TABLE = [(M, n, shape) for n, shape in oracle.MIXIN.items()]
TABLE += [(Off, n, shape) for n, shape in oracle.OFFLINE.items()]
TABLE += [(Stream, n, shape) for n, shape in oracle.STREAM.items()]
KIND = {"_get_or_create_funasr_model": "class", "clear_cache_except": "class",
        "_convert_funasr_results": "static"}
ALLOWED = (TypeError, ValueError, OverflowError, AttributeError, g.HostileError,
           ZeroDivisionError, IndexError, KeyError, RuntimeError)
NAMES = oracle.PARAM_NAMES + ["self", "cls", "kwargs", "x", "model", "device", "enable_spk"]


def keyword(b):
    k = b.pick(12)
    name = b.choose(NAMES)
    if k == 0:
        return g.TStr(name)
    if k == 1:
        return g.HStr(name).setup(g.actions(b))
    if k == 2:
        return b.choose((1, None, b"x"))
    return name


def snapshot(obj):
    state = {}
    if hasattr(obj, "__dict__"):
        for k, v in vars(obj).items():
            state[k] = (id(v), tuple(map(id, v))) if type(v) is list else id(v)
    return state, dict(M._funasr_model_cache)


BASE_DEFAULTS = {Off: ("model", "revision", "model_type"),
                 Stream: ("model", "revision", "model_type", "enable_spk", "spk_model",
                          "vad_model", "spk_mode")}


def check_forwarded(cls, params, kwargs):
    """What __init__ passes to the base initialiser: the keywords that name
    no parameter, as given and in order, then the defaults not given."""
    if any(type(k) is not str for k, _ in kwargs):
        return
    seen = probe.of("BaseASR.__init__")
    if len(seen) != 1:
        raise OracleMismatch(f"__init__ reached the base initialiser {len(seen)} times")
    names = {p[0] for p in params}
    extra = [(k, v) for k, v in kwargs if k not in names]
    got = seen[0][2]
    want = [k for k, _ in extra] + [d for d in BASE_DEFAULTS[cls] if d not in dict(extra)]
    if [k for k, _ in got] != want:
        raise OracleMismatch(f"base initialiser got {[k for k, _ in got]}, want {want}")
    for (k, v), (gk, gv) in zip(extra, got):
        if v is not gv:
            raise OracleMismatch(f"keyword {k} reached the base initialiser as another object")


def check_one(data):
    b = Bytes(data)
    cls, name, (params, star) = TABLE[b.pick(len(TABLE))]
    kind = KIND.get(name, "instance")
    if kind == "instance":
        target = (Stream if cls is M and b.bool() else cls if cls is not M else Off)()
    nargs = b.pick(len(params) + 3)
    owner = target if kind == "instance" else None
    args = [g.value(b, 0, owner) for _ in range(nargs)]
    if b.pick(4) == 0:
        args = []
        for pname, rule, _ in params[:nargs]:
            args.append(plain_for(rule, b))
    kwargs = []
    for _ in range(b.pick(4)):
        kwargs.append((keyword(b), g.value(b, 0, owner)))
    kwd = {}
    for k, v in kwargs:
        kwd[k] = v
    kwargs = list(kwd.items())
    how = b.pick(4)
    if kind == "instance":
        if name == "__init__" and how == 3:
            fn = cls
            target = None
        elif how == 0:
            fn = getattr(type(target).__mro__[0], name).__get__(target)
        else:
            fn = getattr(target, name)
    elif kind == "class":
        target = M
        fn = getattr(b.choose((M, Off, Stream)), name)
    else:
        target = None
        fn = getattr(b.choose((M, Off(), Stream)), name)
    if isinstance(target, Stream) and b.pick(3) == 0:
        target.stream_generate(np.ones(1 + b.pick(5), np.float32))
    implicit = {"static": None, "class": "cls"}.get(kind, "self")
    want = oracle.predict_call(name, params, star, args, kwargs, implicit)
    before = snapshot(target) if target is not None else None
    probe.events.clear()
    g.arm()
    try:
        fn(*args, **kwd)
    except ALLOWED as e:
        if isinstance(want, tuple):
            check_refusal(e, want, name, args, kwargs)
            if target is not None and snapshot(target) != before:
                raise OracleMismatch(f"{name}: a refused call changed state")
            if probe.events:
                raise OracleMismatch(f"{name}: a refused call reached {probe.events[0][0]}")
    except SystemError as e:
        raise OracleMismatch(f"{name}: SystemError {e}") from e
    else:
        if isinstance(want, tuple):
            raise OracleMismatch(f"{name}{args, kwargs}: accepted, the rules refuse it with {want[2]!r}")
        if name == "__init__":
            check_forwarded(cls, params, kwargs)
    finally:
        M._funasr_model_cache.clear()
        probe.events.clear()


def check_refusal(e, want, name, args, kwargs):
    _, etype, text, note = want
    if type(e) is not etype or (str(e) != text and not (text == "keywords must be strings"
                                                        and str(e).endswith(text))):
        raise OracleMismatch(f"{name}{args, kwargs}: raised {type(e).__name__}: {e}; "
                             f"the rules say {etype.__name__}: {text}")
    notes = getattr(e, "__notes__", None)
    if note is True and not notes:
        raise OracleMismatch(f"{name}: no note for a subclass instance ({text})")
    if note is False and notes:
        raise OracleMismatch(f"{name}: a note without a subclass instance ({text})")


CONFIG_KEYS = ("model_name", "device", "spk_device", "vad_device", "vad_model", "spk_model",
               "spk_mode", "merge_thr", "forced_aligner", "max_new_tokens",
               "max_inference_batch_size", "ncpu", "dtype")


def config(b):
    """A toolkit configuration: its keys, some values from the grammar."""
    d = {"model_name": "m", "device": "cpu"} if b.bool() else {}
    for k in CONFIG_KEYS:
        if b.pick(3):
            d[k] = g.value(b, 1, d) if b.pick(3) == 0 else b.choose(("", "cpu", "m", 4, 0.78, None))
    return d


def plain_for(rule, b):
    return {
        "str": lambda: b.choose(("", "zh", "fp16")),
        "str?": lambda: b.choose((None, "k", "")),
        "dict": lambda: config(b),
        "list": lambda: [],
        "bool?": lambda: b.choose((None, True, False)),
        "int": lambda: b.choose((0, 1, 4, 48000, -1)),
        "real": lambda: b.choose((3.0, 0.5, 1)),
        "truth": lambda: b.choose((True, False, None)),
        "any": lambda: np.zeros(b.pick(5), np.float32),
    }[rule]()


def cleanup():
    M._funasr_model_cache.clear()
    probe.events.clear()



if __name__ == "__main__":
    g.fuzz(check_one, cleanup, every=2000)
