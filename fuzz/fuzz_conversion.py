#!/usr/bin/env python3
"""Fuzz target: result conversion. The bytes become a list of toolkit results
(dicts, dict subclasses, objects with only a ``get``, with sentences, hostile
keys and values that mutate their dict or collect garbage from ``__eq__``,
``__hash__``, ``__bool__``, ``get`` or iteration); the module's records are
compared with the plain-Python reference, built from the same bytes."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import grammar as g  # noqa: E402
from grammar import Bytes  # noqa: E402
import oracle  # noqa: E402

sys.path.insert(0, g.host_path())
import numpy as np  # noqa: E402
import probe  # noqa: E402
import models.zorvan3_asr_17b as mod  # noqa: E402

M = mod._Zorvan3ASR17BMixin
RESULT_KEYS = ("text", "language", "sentence_info", "timestamp", "extra")
SENT_KEYS = ("text", "sentence", "start", "end", "spk", "timestamp", "extra")


class Attrs:
    def __init__(self):
        self.text = "a"
        self.language = "zh"
        self.timestamp = [1]


class Builder:
    def __init__(self, data):
        self.b = Bytes(data)
        self.made = []

    def keep(self, x):
        self.made.append(x)
        return x

    def leaf(self, key, owner):
        b = self.b
        k = b.pick(20)
        if k == 0:
            return None
        if k == 1:
            return ""
        if k == 2:
            return b.text()
        if k == 3:
            return self.keep(g.TStr(b.text(3)))
        if k == 4:
            return b.int()
        if k == 5:
            return b.choose(g.FLOATS)
        if k == 6:
            return self.keep([b.int() for _ in range(b.pick(4))])
        if k == 7:
            return self.keep([])
        if k == 8:
            v = g.HBool(b.bool(), g.actions(b))
            v.owner = owner
            return self.keep(v)
        if k == 9:
            v = g.HLen(b.pick(2), g.actions(b))
            v.owner = owner
            return self.keep(v)
        if k == 10:
            return self.keep(g.TList([b.int()]))
        if k == 11:
            return self.keep(np.arange(b.pick(4), dtype=b.choose((np.float32, np.int16))))
        if k == 12:
            return b.choose((np.float32(1.5), np.int64(7), np.bool_(False)))
        if k == 13:
            return self.keep(g.Opaque())
        if k == 14 and key in ("sentence_info",):
            return self.sentences(owner)
        if k == 15:
            return self.keep(g.HStr(b.text(2)).setup(g.actions(b)))
        return b.text(4)

    def table(self, keys, owner_fn, depth):
        b = self.b
        kind = b.pick(10)
        d = {}
        if kind == 1:
            d = g.TDict()
        elif kind == 2:
            d = g.HGetDict().setup(g.actions(b))
        self.keep(d)
        if kind == 5:
            # An instance's attribute dict: an exact dict over shared keys.
            d = self.keep(vars(Attrs()))
            self.keep(d["timestamp"])
        for _ in range(b.pick(len(keys) + 2)):
            key = b.choose(keys)
            how = b.pick(16)
            if how == 0:
                key = self.keep(g.HEq(b.choose(keys), g.actions(b), g.actions(b)))
                key.owner = d
            elif how == 1:
                key = "".join(list(key))     # equal, not the interned object
            elif how == 2:
                key = self.keep(g.TStr(key))
            if key == "sentence_info" and depth == 0:
                d[key] = self.sentences(d)
            else:
                d[key] = self.leaf(key, d)
        extra = b.pick(8)
        if extra == 1:
            for i in range(b.pick(20)):
                d[f"k{i}"] = i
        elif extra == 2 and d:
            # A deleted entry left in the table, and maybe the key again.
            k = next(iter(d))
            v = d.pop(k)
            if b.bool():
                d[k] = v
        if kind == 3:
            return self.keep(g.Getter(d, g.actions(b)))
        if kind == 4 and b.bool():
            return b.choose((None, 5, "text"))
        return d

    def sentences(self, owner):
        b = self.b
        kind = b.pick(8)
        items = [self.table(SENT_KEYS, None, 1) for _ in range(b.pick(4))]
        if kind == 1:
            return self.keep(g.TList(items))
        if kind == 2:
            return self.keep(g.HIter(self.keep(items), g.actions(b)))
        if kind == 3:
            return self.keep(tuple(items))
        if kind == 4:
            return b.choose((None, 0, 7, ""))
        items = self.keep(items)
        for s in items:
            if isinstance(s, g.Tracked) and s.owner is None:
                s.owner = items
        return items

    def results(self):
        b = self.b
        kind = b.pick(16)
        items = [self.table(RESULT_KEYS, None, 0) for _ in range(b.pick(5))]
        if items and b.pick(8) == 0:
            items.append(items[0])
        if kind == 0:
            return self.keep(g.TList(items))
        if kind == 1:
            return b.choose((None, (), {}))
        return self.keep(items)


engine = mod.Zorvan3ASR17BOfflineASR()
engine.load()
current = [None]


def generate(model, **kw):
    return current[0]


def padding_error(model, **kw):
    raise RuntimeError("x Padding size should be less than y")


def quiet(level, text):
    pass


def inference(inner, **kw):
    return current[0], None


def run(mode, arg):
    if mode == 0:
        return M._convert_funasr_results(arg)
    if mode == 1:
        return engine._convert_funasr_results(funasr_results=arg)
    current[0] = arg
    if mode == 3:
        # The short-audio fallback hands the inner model's results on.
        probe.hooks["generate"] = padding_error
        probe.hooks["inference"] = inference
        probe.hooks["log"] = quiet
    else:
        probe.hooks["generate"] = generate
    try:
        return engine.transcribe(np.zeros(4, np.float32), "zh")
    finally:
        current[0] = None


def outcome(fn, tags):
    try:
        out = fn()
    except g.HostileError as e:
        return ("raise", "HostileError", tags.get(id(e.args[0]))), None
    except (TypeError, ValueError, AttributeError, KeyError, RuntimeError) as e:
        return ("raise", type(e).__name__, str(e)), None
    fresh = []
    return ("ok", oracle.canon(out, tags, fresh)), fresh


def cleanup():
    probe.events.clear()
    current[0] = None




def check_one(data):
    mode = data[0] % 4 if data else 0
    a = Builder(data[1:])
    arg_a = a.results()
    ref = Builder(data[1:])
    arg_r = ref.results()
    tags_a = {id(x): i for i, x in enumerate(a.made)}
    tags_r = {id(x): i for i, x in enumerate(ref.made)}
    g.arm()
    got, fresh = outcome(lambda: run(mode, arg_a), tags_a)
    want, _ = outcome(lambda: oracle.ref_convert(arg_r), tags_r)
    if got != want:
        raise g.OracleMismatch(f"mode {mode}:\n module:    {got}\n reference: {want}")
    if fresh and len({id(x) for x in fresh}) != len(fresh):
        raise g.OracleMismatch("a new list appears twice in the records")
    probe.events.clear()
    del a, ref, arg_a, arg_r, tags_a, tags_r, fresh


if __name__ == "__main__":
    g.fuzz(check_one, cleanup, every=2000)
