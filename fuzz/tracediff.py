"""The trace differential: the module and the plain-Python reference
(reference/zorvan3_asr_17b.py) run side by side on one scripted scenario,
and everything Python can observe of each run is compared event by event.

A scenario is decoded from bytes into a plan of plain data, and the plan is
built twice, once for each side, into live objects: an engine subclass whose
``__getattribute__`` and ``__setattr__`` record every read and write, the
module globals (logger, NumPy, the clock, the host functions, the toolkit
facade) replaced by recording stand-ins, the cache and its lock replaced on
the mixin class, and hooks that act at a scripted call: raise, reset the
engine, feed it another chunk or a whole utterance, rebind a global, flip
what a namespace key answers, replace or trim the buffer, or find the lists
that hold an object through ``gc.get_referrers`` and empty them.

What the methods do not fix is not compared: how often a value is read. Reads
(attribute reads, ``__len__``, truth tests, iteration, global lookups) form
windows between the other events; within a window each distinct read counts
once, in the order of its first occurrence. Everything else (writes, calls
with their arguments, what they return, every exception with its type, text,
notes and chain of ``__context__``) is compared in order.

Faults already known in the module can be set aside (``allow``): the plan
then avoids what shows them, so that a run goes on to look for others."""

import gc
import re
import sys
import types

import numpy as np

import grammar as g
from grammar import Bytes, OracleMismatch

# Known faults that a plan can keep clear of (see README.md).
KNOWN = {
    "extract-private": "_extract_segment indexes a private copy that a chunk's __len__ emptied",
    "clear-private": "clear_cache_except indexes a key list that a key's __ne__ emptied",
    "stale-global": "a remembered global is served while a namespace key is not an exact str",
    "handled-lost": "a generator's handled exception is lost after the fallback",
    "exit-context": "no __context__ when the truth test of __exit__'s result raises",
    "debug-line": "the debug line is cut at a NUL or fails on a lone surrogate",
    "order": "the success-path order: append then count, count read back, store before join, keys listed",
    "callee-late": "a logger method is looked up after its text is built",
    "recount-pending": "when the recount after a failed cut fails too, the count the cut leaves is not stored",
    "stale-buffer": "the buffer list read earlier is used after code has rebound audio_buffer",
}

# Faults the module still has: the random scenarios keep clear of them, and
# the named scenario of each is expected to fail, until it is mended; then its
# name comes off this list, and the fuzz target and the test table hold the
# mend.
OPEN = ()

HOSTILE_NAMES = ("logger", "normalize_audio", "np", "time", "resolve_device",
                 "resolve_modelscope_cache", "AutoModel")
PAD = "Padding size should be less than the input size"
KEY0 = "Zorvan/Zorvan3-ASR-1.7B_cpu__cpu__cpu_vad_segment_0.78_Zorvan/Zorvan3-ForcedAligner-0.6B_256_32"

CUR = None   # the side being run


class Outer(Exception):
    """The exception a wrapped operation runs under."""


# ---------------------------------------------------------------- recording


class Trace:
    def __init__(self):
        self.events = []     # (pure, event)
        self.effects = 0
        self.paused = 0
        self.tags = {}       # id -> (object, tag): keeps what was named alive

    def tag(self, obj):
        hit = self.tags.get(id(obj))
        if hit is not None and hit[0] is obj:
            return hit[1]
        t = len(self.tags)
        self.tags[id(obj)] = (obj, t)
        return t

    def add(self, pure, *event):
        if self.paused:
            return
        self.paused += 1
        try:
            ev = tuple(x if i == 0 or type(x) is str else canon(x) for i, x in enumerate(event))
        finally:
            self.paused -= 1
        self.events.append((pure, ev))
        if not pure:
            self.effects += 1


def rec(pure, *event):
    side = CUR
    if side is not None:
        side.trace.add(pure, *event)


_ADDR = re.compile(r"0x[0-9a-fA-F]+")


def _text(e):
    try:
        return _ADDR.sub("0x?", type(e).__str__(e))
    except BaseException as err:  # noqa: BLE001 - a text that cannot be had is pictured as such
        return f"<str raised {type(err).__name__}>"


def canon_exc(e, depth=0):
    if e is None or depth > 6:
        return None
    return ("exc", type(e).__name__, _text(e), tuple(getattr(e, "__notes__", ()) or ()),
            bool(e.__suppress_context__), canon_exc(e.__context__, depth + 1),
            canon_exc(e.__cause__, depth + 1))


def canon(x, depth=0):
    """A picture of a value that compares across the two sides: plain values
    by value, exceptions by type, text and chain, arrays by contents, and
    every other object by the order in which it was first seen."""
    side = CUR
    t = type(x)
    if x is None or t in (bool, int, float, str, bytes):
        return (t.__name__, repr(x))
    if isinstance(x, BaseException):
        return canon_exc(x)
    harness = isinstance(x, Harness)
    if harness and not isinstance(x, (list, dict)):
        return ("h", object.__getattribute__(x, "_tname"))
    if side is not None and x is side.engine:
        return ("engine",)
    if isinstance(x, types.MethodType):
        return ("method", getattr(x.__func__, "__name__", "?"), canon(x.__self__, depth + 1))
    if isinstance(x, type):
        return ("type", x.__name__)
    if isinstance(x, np.dtype):
        return ("dtype", x.str)
    if isinstance(x, np.generic):
        return ("np", type(x).__name__, repr(x))
    if harness:
        tag = object.__getattribute__(x, "_tname")
    else:
        tag = side.trace.tag(x) if side is not None else id(x)
    if isinstance(x, np.ndarray):
        return ("array", tag, t.__name__, x.dtype.str, x.shape, np.ndarray.tobytes(x))
    if depth > 4:
        return ("deep", tag, t.__name__)
    if isinstance(x, list):
        return ("list", tag, t.__name__,
                tuple(canon(list.__getitem__(x, i), depth + 1) for i in range(list.__len__(x))))
    if isinstance(x, tuple):
        return ("tuple", tag, t.__name__, tuple(canon(v, depth + 1) for v in tuple.__iter__(x)))
    if isinstance(x, dict):
        return ("dict", tag, t.__name__,
                tuple((canon(k, depth + 1), canon(v, depth + 1)) for k, v in dict.items(x)))
    if isinstance(x, str):
        return ("str", t.__name__, str.__str__(x))
    if isinstance(x, (int, float)):
        return (t.__name__, (int if isinstance(x, int) else float).__repr__(x))
    return ("obj", tag, t.__name__)


def normalized(events, allow):
    """Reads collapsed per window (each distinct read once, first occurrence
    first); with "order" allowed, a window's reads in any order."""
    out = []
    window = []
    seen = set()

    def flush():
        if "order" in allow:
            window.sort(key=repr)
        out.extend(window)
        window.clear()
        seen.clear()

    for pure, ev in events:
        if pure:
            if ev not in seen:
                seen.add(ev)
                window.append(ev)
            continue
        flush()
        out.append(ev)
    flush()
    return out


def compare(a, b, allow):
    na, nb = normalized(a, allow), normalized(b, allow)
    if na == nb:
        return
    i = 0
    while i < min(len(na), len(nb)) and na[i] == nb[i]:
        i += 1
    lo = max(0, i - 6)

    def show(seq):
        return "\n".join(f"  {j}{'>' if j == i else ' '} {_short(seq[j])}" for j in range(lo, min(len(seq), i + 4)))
    raise OracleMismatch(f"traces differ at event {i} (module {len(na)} events, reference {len(nb)}):\n"
                         f" module:\n{show(na)}\n reference:\n{show(nb)}")


def _short(ev):
    s = repr(ev)
    return s if len(s) < 400 else s[:400] + "..."


# ---------------------------------------------------------------- the harness objects


class Harness(g.Tracked):
    """A stand-in of one side: named in the trace by ``tname``."""

    _trace_name = True

    def __init__(self, tname):
        self._track(None)
        object.__setattr__(self, "_tname", tname)

    def __repr__(self):
        return f"<{object.__getattribute__(self, '_tname')}>"


class Recorded(Harness):
    """Attribute reads recorded as reads of ``tname``."""

    _quiet = False

    def __getattribute__(self, name):
        side = CUR
        if side is not None and not type(self)._quiet and not name.startswith("_"):
            rec(True, "get", object.__getattribute__(self, "_tname"), name)
        return object.__getattribute__(self, name)


class Logger(Recorded):
    def _emit(self, level, text):
        rec(False, "log", self._tname, level, text)
        CUR.point("log", level)

    def info(self, text, /):
        self._emit("info", text)

    def warning(self, text, /):
        self._emit("warning", text)

    def debug(self, text, /):
        self._emit("debug", text)


class QuietLogger(Logger):
    _quiet = True


class Numpy(Recorded):
    """NumPy as the module global ``np``: float32 itself, concatenate and
    zeros recorded with their arguments."""

    float32 = np.float32

    def concatenate(self, pieces):
        rec(False, "call", "np.concatenate", pieces)
        CUR.point("concatenate")
        return np.concatenate(pieces)

    def zeros(self, n, dtype=None):
        rec(False, "call", "np.zeros", n, dtype)
        return np.zeros(n, dtype=dtype)


class Clock(Recorded):
    def time(self):
        side = CUR
        side.clock += 1
        rec(False, "call", "time.time")
        side.point("clock")
        v = side.plan["clock"].get(side.clock)
        if v is None:
            return 1000.0 + 0.0004 * side.clock
        return HClock(side, v, 0)


class HClock(Harness):
    """A clock reading of another type: its arithmetic, comparison and
    format are recorded; the format gives the scripted text."""

    def __init__(self, side, text, stage):
        super().__init__(f"clock{stage}")
        self.side = side
        self.shown = text
        self.stage = stage

    def __sub__(self, other):
        rec(False, "clock", "sub", self.stage, other)
        return HClock(self.side, self.shown, self.stage + 1)

    def __mul__(self, other):
        rec(False, "clock", "mul", self.stage, other)
        return HClock(self.side, self.shown, self.stage + 1)

    def __gt__(self, other):
        rec(False, "clock", "gt", self.stage, other)
        return True

    def __format__(self, format_spec):
        rec(False, "clock", "format", self.stage, format_spec)
        return self.shown


class ToolkitModel(Recorded):
    def __init__(self, side, n, kw):
        super().__init__(f"toolkit{n}")
        object.__setattr__(self, "_side", side)
        object.__setattr__(self, "_kw", kw)
        object.__setattr__(self, "model", Inner(f"inner{n}"))
        cb = side.plan["cb"]
        if cb != "none":
            object.__setattr__(self, "cb_model", ClusterModel(f"cb{n}", cb))

    def generate(self, **kw):
        side = CUR
        rec(False, "call", "generate", self, tuple(kw.items()))
        side.ngenerate += 1
        act = side.point("generate")
        return side.results(side.ngenerate, kw.get("language", ""), act)


class Inner(Recorded):
    def inference(self, **kw):
        side = CUR
        rec(False, "call", "inference", self, tuple(kw.items()))
        act = side.point("inference")
        records = side.results(100 + side.count("inference"), kw.get("language", ""), None)
        if act == "short":
            return (records,)
        if act == "long":
            return (records, {}, {})
        if act == "notpair":
            return 5
        return (records, {"meta": 1})


class ClusterModel(Recorded):
    def __init__(self, tname, kind):
        super().__init__(tname)
        object.__setattr__(self, "_kind", kind)
        object.__setattr__(self, "spectral_cluster", Cluster(tname + ".cluster"))

    def __getattribute__(self, name):
        if name == "spectral_cluster" and object.__getattribute__(self, "_kind") in ("raise_attr", "raise_rt"):
            kind = object.__getattribute__(self, "_kind")
            rec(True, "get", object.__getattribute__(self, "_tname"), name)
            raise (AttributeError if kind == "raise_attr" else RuntimeError)("spectral_cluster")
        return super().__getattribute__(name)


class Cluster(Recorded):
    def __setattr__(self, name, value):
        if not name.startswith("_") and name not in ("acts", "calls", "owner", "sid"):
            rec(False, "set", object.__getattribute__(self, "_tname"), name, value)
        object.__setattr__(self, name, value)


class Lock(Harness):
    def __enter__(self):
        rec(False, "call", "lock.enter")
        CUR.point("enter")

    def __exit__(self, t, v, tb):
        rec(False, "call", "lock.exit", t, v)
        act = CUR.point("exit")
        if act == "suppress":
            return True
        if act == "badtruth":
            return BadTruth("exit-result")
        return None


class BadTruth(Harness):
    def __bool__(self):
        rec(False, "bool", self._tname)
        raise g.HostileError("truth")


class CacheDict(Harness, dict):
    """The cache as a dict subclass: its protocol recorded, and ``keys``
    answering as the plan says."""

    def __init__(self, tname, keys_answer):
        Harness.__init__(self, tname)
        self.keys_answer = keys_answer

    def __contains__(self, key):
        rec(False, "cache", "contains", key)
        CUR.point("cache")
        return dict.__contains__(self, key)

    def __getitem__(self, key):
        rec(False, "cache", "getitem", key)
        CUR.point("cache")
        return dict.__getitem__(self, key)

    def __setitem__(self, key, value):
        rec(False, "cache", "setitem", key, value)
        CUR.point("cache")
        dict.__setitem__(self, key, value)

    def __delitem__(self, key):
        rec(False, "cache", "delitem", key)
        CUR.point("cache")
        dict.__delitem__(self, key)

    def __iter__(self):
        if "order" not in CUR.plan["allow"]:
            rec(False, "cache", "iter")
        return dict.__iter__(self)

    def keys(self):
        if "order" not in CUR.plan["allow"]:
            rec(False, "cache", "keys")
        listed = list(dict.keys(self))
        if self.keys_answer == "first" and listed:
            return listed[:1]
        if self.keys_answer == "reversed":
            return listed[::-1]
        return dict.keys(self)


class ClassAttr:
    """A class attribute whose reads through the class are recorded."""

    def __init__(self, name, value):
        self.name = name
        self.value = value

    def __get__(self, obj, owner=None):
        rec(True, "get", "class", self.name)
        return self.value


class HKey(Harness, str):
    """A cache key that is no plain str: hashes as ``like``, and its
    comparisons are recorded and may act."""

    def __new__(cls, tname, like, ne):
        return str.__new__(cls, like)

    def __init__(self, tname, like, ne):
        Harness.__init__(self, tname)
        self.like = like
        self.ne = ne

    def __hash__(self):
        side = CUR
        if side is not None and not side.trace.paused:
            rec(False, "key", self._tname, "hash")
            side.point("keyhash", target=self)
        return hash(self.like)

    def __eq__(self, other):
        if other is self:
            return True
        rec(False, "key", self._tname, "eq", other)
        CUR.point("keyeq", target=self)
        return False

    def __ne__(self, other):
        if other is self:
            return False
        rec(False, "key", self._tname, "ne", other)
        CUR.point("keyne", target=self)
        return self.ne

    def __repr__(self):
        return f"<{self._tname}>"

    __str__ = __repr__

    def __format__(self, format_spec):
        return repr(self)


class GKey(Harness):
    """A namespace key beside a global of the same name: every lookup of
    that name asks it, and once flipped it answers for the name."""

    def __init__(self, name):
        super().__init__("gkey:" + name)
        self.name = name
        self.flipped = False

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if other is self:
            return True
        rec(True, "global", self.name, self.flipped)
        return self.flipped and type(other) is str and other == self.name


class HFmt(Harness):
    """A configuration value whose truth and text are recorded."""

    def __init__(self, tname, truth, text):
        super().__init__(tname)
        self.truth = truth
        self.text = text

    def __bool__(self):
        rec(True, "bool", self._tname)
        return self.truth

    def __format__(self, format_spec):
        rec(False, "format", self._tname, format_spec)
        CUR.point("format")
        return self.text


class Chunk(np.ndarray):
    """A chunk whose length is recorded; its first ``__len__`` may act."""

    def __len__(self):
        side = CUR
        n = np.ndarray.__len__(self)
        if side is not None and not side.trace.paused:
            # Kept in no list: a hook that empties the lists holding this
            # chunk must not reach the bookkeeping.
            # With the buffer order set aside, only chunks the host's
            # normalisation made act (in the order it made them): when the
            # first length of a view is asked depends on that order.
            by_order = "order" not in side.plan["allow"]
            seen = side.lens.get(id(self))
            if seen is None and (by_order or id(self) in side.made):
                index = side.nlen if by_order else side.made[id(self)][1]
                seen = side.lens[id(self)] = types.SimpleNamespace(chunk=self, calls=0, index=index)
                side.nlen += 1
            act = None
            if seen is not None:
                seen.calls += 1
                act = side.plan["len_acts"].get((seen.index, seen.calls))
            if act:
                rec(False, "act", "len", act)
                side.act(act, target=self)
            if "order" not in side.plan["allow"]:
                rec(True, "len", self, n)
        return n


class Buffer(Harness, list):
    """A buffer list subclass: its protocol recorded; its append may drop
    the oldest chunk and lower the count for it, as a ring would."""

    def __init__(self, tname, items, ring):
        Harness.__init__(self, tname)
        list.__init__(self, items)
        self.ring = ring

    def __len__(self):
        # Its length and truth test may act: rebind the buffer, or cut from
        # it, before they answer for the list they were asked of.
        side = CUR
        if side is not None:
            side.point("buffer-len")
        n = list.__len__(self)
        rec(True, "len", self._tname, n)
        return n

    def __bool__(self):
        side = CUR
        if side is not None:
            side.point("buffer-bool")
        n = list.__len__(self)
        rec(True, "bool", self._tname, n)
        return n > 0

    def __iter__(self):
        rec(True, "iter", self._tname)
        return list.__iter__(self)

    def __getitem__(self, i):
        rec(False, "getitem", self._tname, i)
        return list.__getitem__(self, i)

    def append(self, x):
        side = CUR
        if "order" not in side.plan["allow"]:
            rec(False, "append", self._tname, x)
            side.point("append")
        list.append(self, x)
        if self.ring and list.__len__(self) > self.ring and "order" not in side.plan["allow"]:
            dropped = list.pop(self, 0)
            eng = side.engine
            eng._buffer_total = eng._buffer_total - len(dropped)


class Records(Harness, list):
    """A record list of another type than list, iterated through its protocol."""

    def __init__(self, tname, items):
        Harness.__init__(self, tname)
        list.__init__(self, items)

    def __iter__(self):
        rec(False, "iter", self._tname)
        return list.__iter__(self)


class Getter(Harness):
    """A toolkit result that is only a ``get``."""

    def __init__(self, tname, table):
        super().__init__(tname)
        self.table = table

    def get(self, key, *default):
        rec(False, "get", self._tname, key, default)
        CUR.point("resultget")
        return self.table.get(key, *default)


# ---------------------------------------------------------------- a side


class Side:
    """One run of the plan: on the module or on the reference."""

    def __init__(self, plan, module, name):
        self.plan = plan
        self.module = module
        self.name = name
        self.trace = Trace()
        self.counts = {}
        self.ngenerate = 0
        self.nlen = 0
        self.lens = {}
        self.clock = 0
        self.nmodels = 0
        self.engine = None
        self.saved = []
        self.gkeys = {}
        self.alts = {}
        self.reads_done = set()
        self.chunk_serial = 0
        self.pending = (3, "plain")
        self.made = {}

    # -- hooks

    def count(self, point):
        n = self.counts.get(point, 0) + 1
        self.counts[point] = n
        return n

    def point(self, point, *detail, target=None):
        """The scripted action of this call of ``point``; acts, raises, or
        hands back what the caller is to do."""
        if self.trace.paused:
            return None
        n = self.count(point)
        act = self.plan["acts"].get((point, n))
        if act is None:
            return None
        rec(False, "act", point, n, act)
        return self.act(act, target=target)

    def act(self, act, target=None):
        eng = self.engine
        if act == "raise":
            raise g.HostileError("hostile")
        if act == "rt":
            raise RuntimeError("toolkit failed")
        if act == "pad":
            raise RuntimeError(f"vad: {PAD}")
        if act == "attr":
            raise AttributeError("hostile")
        if act == "reset":
            eng.reset()
        elif act == "feed":
            eng.stream_generate(self.chunk(3), False, "zh")
        elif act == "whole":
            eng.transcribe(np.ones(2, np.float32), "en")
        elif act == "drop_model":
            eng._funasr_model = None
        elif act == "replace_buffer":
            eng.audio_buffer = self.buffer(f"buffer{self.count('buf')}", (self.chunk(2),), 0)
        elif act == "cut":
            eng._extract_segment(1)
        elif act in ("clear_refs", "pop_refs"):
            self.referrers(target, act)
        elif act.startswith("rebind:"):
            name = act[7:]
            self.module.__dict__[name] = self.alt(name)
        elif act.startswith("flip:"):
            key = self.gkeys.get(act[5:])
            if key is not None:
                key.flipped = True
        return act

    def referrers(self, target, how):
        if target is None:
            return
        mine = {id(self.trace.tags), id(self.lens), id(g.MADE)}
        # Lists of frames that are over but wait for the collector (Python's
        # frames and tracebacks make cycles; the module's locals go at once)
        # are no part of either run.
        gc.collect()
        live = set()
        frame = sys._getframe()
        while frame is not None:
            live.add(id(frame))
            frame = frame.f_back

        def only_in_finished_frames(r):
            # A Python function that raised keeps its locals in the frame the
            # traceback holds while the error is handled; the module's go
            # when it returns. Such a list is part of neither run any more.
            holders = [h for h in gc.get_referrers(r) if h is not candidates]
            return bool(holders) and all(isinstance(h, types.FrameType) and id(h) not in live
                                         for h in holders)

        candidates = [r for r in gc.get_referrers(target) if isinstance(r, list) and id(r) not in mine]
        found = [r for r in candidates if not only_in_finished_frames(r)]
        del candidates
        # The collector lists them in no fixed order: recorded by size.
        rec(False, "mutate", how, tuple(sorted((type(r).__name__, list.__len__(r)) for r in found)))
        for r in found:
            # Through list's own methods: a buffer subclass records its
            # protocol, and the collector's order is no order of the runs.
            if how == "clear_refs":
                list.clear(r)
            elif list.__len__(r):
                list.pop(r)

    def alt(self, name):
        v = self.alts.get(name)
        if v is None:
            v = self.make_global(name, name + "2")
            self.alts[name] = v
        return v

    def before_read(self, name):
        for i, (attr, after, act) in enumerate(self.plan["reads"]):
            if attr == name and i not in self.reads_done and self.trace.effects >= after:
                self.reads_done.add(i)
                rec(False, "act", "read", attr, act)
                if act == "other":
                    return True
                self.act(act)
        return False

    def on_set(self, name, value):
        act = self.point("set:" + name)
        if act == "trim" and isinstance(value, list) and list.__len__(value) > 1:
            list.__delitem__(value, slice(1, None))
        if act == "wrap" and type(value) is list:
            return Buffer(f"wrapped{self.count('wrap')}", value, 0)
        return value

    # -- values

    def chunk(self, n, kind="plain", normalized=False):
        start = self.chunk_serial
        self.chunk_serial += n
        a = (np.arange(start, start + n) % 97).astype(np.float32)
        if kind == "rec":
            c = a.view(Chunk)
            if normalized:
                self.made[id(c)] = (c, len(self.made))
            return c
        if kind == "2d":
            return a.reshape(1, n)
        return a

    def buffer(self, tname, items, ring):
        # With the order of the buffer steps set aside, a buffer whose
        # protocol shows that order is left out too.
        if "order" in self.plan["allow"]:
            return list(items)
        return Buffer(tname, items, ring)

    def results(self, k, language, act):
        shape = self.plan["results"].get(k, "one")
        if shape == "none":
            return []
        if shape == "tuple":
            return ({"text": f"r{k}"},)
        rs = [{"text": f"r{k}", "language": language}]
        if shape == "rich":
            rs = [{"text": f"r{k}", "language": language, "timestamp": [[0, 1]],
                   "sentence_info": [{"text": "", "sentence": "s", "start": 1}, {"spk": 2}]},
                  {"key": "x"}]
        elif shape == "getter":
            rs = [Getter(f"getter{k}", {"text": f"r{k}", "sentence_info": [{"text": "t"}]})]
        elif shape == "records":
            return Records(f"records{k}", rs)
        return rs

    def make_global(self, name, tname):
        if name == "logger":
            return (QuietLogger if "callee-late" in self.plan["allow"] else Logger)(tname)
        if name == "np":
            return Numpy(tname)
        if name == "time":
            return Clock(tname)
        if name == "AutoModel":
            def auto_model(**kw):
                rec(False, "call", tname, tuple(kw.items()))
                self.point("automodel")
                self.nmodels += 1
                return ToolkitModel(self, self.nmodels, kw)
            return auto_model
        if name == "normalize_audio":
            def normalize_audio(audio, /, *, target_dtype):
                rec(False, "call", tname, audio, target_dtype)
                act = self.point("normalize")
                length, kind = self.pending
                if act == "2d" and "order" not in self.plan["allow"]:
                    return self.chunk(length, "2d")
                return self.chunk(length, kind, normalized=True)
            return normalize_audio
        if name == "resolve_device":
            def resolve_device(device, /):
                rec(False, "call", tname, device)
                self.point("device")
                return "cpu" if device in (None, "auto") else device
            return resolve_device
        if name == "resolve_modelscope_cache":
            def resolve_modelscope_cache(model_id, /):
                rec(False, "call", tname, model_id)
                self.point("modelscope")
                return self.plan["paths"].get(model_id)
            return resolve_modelscope_cache
        raise KeyError(name)

    # -- set-up and tear-down

    def install(self):
        plan = self.plan
        ns = self.module.__dict__
        for name in HOSTILE_NAMES:
            self.saved.append((ns, name, ns[name]))
            ns[name] = self.make_global(name, name)
        if plan["np"] == "real":
            ns["np"] = np
        for name in plan["gkeys"]:
            key = GKey(name)
            value = ns.pop(name)
            ns[key] = self.alt(name)
            ns[name] = value
            self.gkeys[name] = key
        mixin = self.module._Zorvan3ASR17BMixin
        for attr in ("_funasr_model_cache", "_funasr_cache_lock"):
            self.saved.append((mixin, attr, mixin.__dict__[attr]))
        self.trace.paused += 1
        cache = CacheDict("cache", plan["keys"]) if plan["cache"] == "sub" else {}
        for i, (like, ne) in enumerate(plan["pre"]):
            key = HKey(f"hkey{i}", like, ne) if ne is not None else like
            dict.__setitem__(cache, key, ToolkitModel(self, 100 + i, {}))
        self.trace.paused -= 1
        lock = Lock("lock") if plan["lock"] == "rec" else self.module.threading.Lock()
        if plan["class_attr"]:
            cache = ClassAttr("_funasr_model_cache", cache)
            lock = ClassAttr("_funasr_cache_lock", lock)
        mixin._funasr_model_cache = cache
        mixin._funasr_cache_lock = lock

    def uninstall(self):
        for key in self.gkeys.values():
            self.module.__dict__.pop(key, None)
        for owner, name, value in reversed(self.saved):
            if isinstance(owner, dict):
                owner[name] = value
            else:
                setattr(owner, name, value)
        self.saved.clear()
        self.gkeys.clear()


def _other(v):
    """What a read answers instead, when the plan says so."""
    if type(v) is int:
        return float(v)
    if type(v) is list:
        return tuple(v)
    if type(v) is str:
        return v + "x"
    return None


_ENGINES = {}


def engine_class(base, override):
    """``base`` with every read and write of its instances recorded."""
    cls = _ENGINES.get((base, override))
    if cls is None:
        cls = _ENGINES[base, override] = _engine_class(base, override)
    return cls


def _engine_class(base, override):
    """``base`` with every read and write of its instances recorded."""

    class Engine(base):
        def __getattribute__(self, name):
            side = CUR
            if side is None or side.trace.paused or name.startswith("__"):
                return object.__getattribute__(self, name)
            other = side.before_read(name)
            try:
                v = object.__getattribute__(self, name)
            except BaseException as e:
                rec(True, "get", "engine", name, e)
                raise
            if other:
                v = _other(v)
            rec(True, "get", "engine", name, v)
            return v

        def __setattr__(self, name, value):
            side = CUR
            if side is None or side.trace.paused:
                return object.__setattr__(self, name, value)
            rec(False, "set", "engine", name, value)
            value = side.on_set(name, value)
            object.__setattr__(self, name, value)

    if override:
        class Engine(Engine):  # noqa: F811 - the same name as the plain one, for the messages
            def _transcribe_with_funasr(self, *args, **kw):
                got = super()._transcribe_with_funasr(*args, **kw)
                return Records("override", got) if type(got) is list else got

    return Engine


# ---------------------------------------------------------------- the plan


ACT_CALLBACK = ("reset", "feed", "whole", "drop_model", "replace_buffer")
ACT_LOCKED = ("raise", "rt")   # what may act while the cache lock is held


def base_plan(allow=frozenset(), **fields):
    """A plan with nothing hostile in it: a streaming engine, plain cache and
    lock, every stand-in recording. ``fields`` replace its entries."""
    plan = {"allow": frozenset(allow), "acts": {}, "reads": [], "results": {}, "clock": {},
            "len_acts": {}, "paths": {}, "engine": "stream", "init": {"streaming_segment_sec": 4 / 16000},
            "override": False, "np": "rec", "gkeys": [], "cache": "dict", "keys": "same",
            "class_attr": False, "lock": "real", "cb": "none", "pre": [], "ops": []}
    unknown = set(fields) - set(plan)
    if unknown:
        raise KeyError(f"no plan fields {sorted(unknown)}")
    plan.update(fields)
    return plan


def decode(data, allow=frozenset()):
    """The plan of a scenario: plain data only, built into live objects once
    per side."""
    b = Bytes(data)
    allow = frozenset(allow)
    plan = base_plan(allow)
    plan["engine"] = "offline" if b.pick(6) == 0 else "stream"
    init = {}
    if b.pick(3) == 0:
        init["enable_spk"] = True
        init["spk_model"] = b.choose(("spk", ""))
        init["vad_model"] = b.choose(("vad", ""))
        if b.bool():
            init["preset_spk_num"] = b.choose((0, 2, -1, None))
    if b.pick(4) == 0:
        init["spk_mode"] = "default"
    if b.pick(4) == 0:
        init["dtype"] = b.choose(("FP16", "bf16", "half", "float32"))
    if b.pick(5) == 0:
        init["language"] = b.choose(("", "en"))
    if plan["engine"] == "stream":
        init["streaming_segment_sec"] = b.choose((1, 2, 3, 4, 5, 8)) / 16000
    plan["init"] = init
    plan["override"] = b.pick(5) == 0
    plan["np"] = "real" if "order" in allow or b.pick(4) == 0 else "rec"
    names = tuple(n for n in HOSTILE_NAMES if n != "logger" or "callee-late" not in allow)
    plan["gkeys"] = [] if "stale-global" in allow else sorted({b.choose(names) for _ in range(b.pick(3))})
    plan["cache"] = "sub" if b.pick(3) == 0 else "dict"
    plan["keys"] = "same" if "order" in allow else b.choose(("same", "same", "first", "reversed"))
    plan["class_attr"] = b.pick(3) == 0
    plan["lock"] = "rec" if b.bool() else "real"
    plan["cb"] = b.choose(("none", "ok", "ok", "raise_attr", "raise_rt"))
    if b.pick(3) == 0:
        plan["paths"][b.choose(("Zorvan/Zorvan3-ASR-1.7B", "vad", "spk", "Zorvan/Zorvan3-ForcedAligner-0.6B"))] = "/local/m"
    plan["pre"] = []
    for i in range(b.pick(4)):
        if b.bool():
            plan["pre"].append((f"k{i}", None))
        else:
            plan["pre"].append((b.choose((f"k{i}", KEY0)), b.choose((True, True, False))))
    points = _points(plan, allow)
    for _ in range(b.pick(6)):
        point = b.choose(points)
        n = 1 + b.pick(4)
        plan["acts"][(point, n)] = b.choose(_actions(point, plan, allow))
    for _ in range(b.pick(3)):
        attr = b.choose((() if "order" in allow or "recount-pending" in allow else ("audio_buffer",)) +
                        (() if "order" in allow else ("_buffer_total",)) +
                        ("streaming_segment_samples", "_funasr_model", "language", "enable_spk", "merge_thr",
                         "vad_device", "device", "preset_spk_num"))
        act = b.choose(("raise", "attr", "reset", "other", "drop_model", "replace_buffer") +
                       (() if "stale-global" in allow else ("flip:logger", "flip:normalize_audio")) +
                       (() if "callee-late" in allow else ("rebind:logger",)) + ("rebind:time",))
        plan["reads"].append((attr, b.pick(40), act))
    for _ in range(b.pick(3)):
        plan["results"][1 + b.pick(6)] = b.choose(("none", "rich", "getter", "records", "tuple"))
    for _ in range(b.pick(2)):
        texts = ("3", "12")
        if "debug-line" not in allow:
            texts += ("1\x002", "\ud800", "")
        plan["clock"][1 + b.pick(6)] = b.choose(texts)
    for _ in range(b.pick(3)):
        # A length that raises (itself, or through a reset whose store
        # fails) makes the recount after a failed cut fail too.
        acts = (() if "recount-pending" in allow else ("reset", "raise")) + (
            () if "extract-private" in allow else ("clear_refs", "pop_refs"))
        if acts:
            plan["len_acts"][b.pick(8), 1 if "order" in allow else 1 + b.pick(3)] = b.choose(acts)
    plan["ops"] = [_op(b, plan, allow) for _ in range(1 + b.pick(10))]
    return plan


def _points(plan, allow):
    points = ["generate", "inference", "normalize", "log", "device", "modelscope", "automodel",
              "set:_buffer_total", "set:audio_buffer", "set:_funasr_model", "set:streaming_segment_samples",
              "clock", "format", "resultget"]
    if plan["np"] == "rec":
        points.append("concatenate")
    if plan["cache"] == "sub":
        points.append("cache")
    if plan["lock"] == "rec":
        points += ["enter", "exit"]
    if plan["pre"]:
        points += ["keyne", "keyeq", "keyhash"]
    if "order" not in allow:
        points += ["buffer-bool", "buffer-len"]
    return points


def _actions(point, plan, allow):
    if point == "generate":
        return ("pad", "pad", "rt", "raise") + ACT_CALLBACK
    if point == "inference":
        return ("short", "long", "notpair", "raise") + ACT_CALLBACK
    if point == "normalize":
        return ("raise", "2d") + ACT_CALLBACK
    if point.startswith("set:"):
        acts = ("raise", "trim", "wrap", "reset")
        return acts if "order" not in allow else ("raise", "reset")
    if point == "exit":
        return ("suppress", "raise") + (() if "exit-context" in allow else ("badtruth",))
    if point in ("keyne", "keyhash"):
        return ("raise",) + (() if "clear-private" in allow else ("clear_refs", "pop_refs"))
    if point in ("modelscope", "automodel", "cache", "enter", "keyeq", "format", "device"):
        return ACT_LOCKED if plan["lock"] == "real" else ACT_LOCKED + ("reset", "drop_model")
    if point == "log":
        return ACT_LOCKED
    if point in ("buffer-bool", "buffer-len"):
        return ("raise", "reset", "replace_buffer", "cut")
    if point == "concatenate":
        return ("raise",) if "order" not in allow else ("reset",)
    return ("raise", "reset", "drop_model")


def _op(b, plan, allow):
    wrap = b.choose(("plain", "plain", "plain", "handling") + (() if "handled-lost" in allow else ("generator",)))
    k = b.pick(16)
    if plan["engine"] == "offline":
        k = b.choose((4, 5, 6, 8, 9, 10, 12, 13))
    if k < 6:
        kind = b.choose(("plain", "plain", "rec"))
        n = b.choose((0, 1, 2, 3, 5, 8, 9, 17))
        return (wrap, "stream_generate", (n, kind), b.choose((False, True, False, [0], None)),
                b.choose(("zh", "", "en")))
    if k == 6:
        return (wrap, "reset")
    if k == 7:
        return (wrap, "extract", b.choose((0, 1, 3, 7, 2.5, -1)))
    if k == 8:
        return (wrap, "transcribe", b.choose(("f32", "i16")), b.choose(("zh", "")))
    if k == 9:
        return (wrap, "load")
    if k == 10:
        return (wrap, "clear", b.choose((None, "k0", KEY0, "zz")))
    if k == 11:
        return (wrap, "buffer", b.choose((0, 2, 3)), b.choose(("plain", "rec")))
    if k == 12:
        fields = {}
        for _ in range(b.pick(3)):
            fields[b.choose(("vad_model", "spk_model", "merge_thr", "device", "max_new_tokens"))] = (
                b.bool(), b.choose(("v", "", "x y")))
        return (wrap, "goc", tuple(sorted(fields.items())))
    if k == 13:
        return (wrap, "convert", b.choose(("rich", "getter", "records", "tuple", "none")))
    if k == 14:
        return (wrap, "segment_samples", b.choose((0, -3, 2.0, "x", 4)))
    return (wrap, "sample_rate", b.choose((16000, 8000.0, 0)))


# ---------------------------------------------------------------- running


def _run_op(side, op):
    eng = side.engine
    kind = op[1]
    if kind == "stream_generate":
        side.pending = op[2]
        return eng.stream_generate(np.zeros(op[2][0], np.int16), op[3], op[4])
    if kind == "reset":
        return eng.reset()
    if kind == "extract":
        return eng._extract_segment(op[2])
    if kind == "transcribe":
        audio = np.arange(4, dtype=np.float32 if op[2] == "f32" else np.int16)
        return eng.transcribe(audio, op[3])
    if kind == "load":
        return eng.load()
    if kind == "clear":
        return type(eng).clear_cache_except(op[2])
    if kind == "buffer":
        # A tuple: no list of the harness's own may hold a chunk, or a hook
        # that empties the lists holding one would find it.
        items = tuple(side.chunk(3, op[3]) for _ in range(op[2]))
        ring = op[4] if len(op) > 4 else (2 if op[2] == 2 else 0)
        if len(op) > 5 and op[5] == "list":
            eng.audio_buffer = list(items)
        else:
            eng.audio_buffer = side.buffer(f"buf{side.count('buffer')}", items, ring)
        eng._buffer_total = 3 * op[2]
        return None
    if kind == "flip":
        side.act("flip:" + op[2])
        return None
    if kind == "goc":
        config = {"model_name": "Zorvan/Zorvan3-ASR-1.7B", "device": "cpu", "dtype": "bf16",
                  "forced_aligner": "Zorvan/Zorvan3-ForcedAligner-0.6B"}
        for i, (field, (truth, text)) in enumerate(op[2]):
            config[field] = HFmt(f"fmt{i}", truth, text)
        return type(eng)._get_or_create_funasr_model(config)
    if kind == "convert":
        records = side.results(50 + side.count("convert"), "zh", None)
        return eng._convert_funasr_results(records)
    if kind == "segment_samples":
        eng.streaming_segment_samples = op[2]
        return None
    if kind == "sample_rate":
        side.saved.append((side.module.__dict__, "SAMPLE_RATE", side.module.__dict__["SAMPLE_RATE"]))
        side.module.__dict__["SAMPLE_RATE"] = op[2]
        return None
    raise AssertionError(kind)


def _wrapped(side, op):
    """Runs one operation as the plan wraps it; records what it gave."""
    wrap = op[0]
    if wrap == "plain":
        return _run_op(side, op)
    if wrap == "handling":
        try:
            raise Outer("outer")
        except Outer:
            return _run_op(side, op)
    out = {}

    # The caller throws the exception it handles into a generator, which
    # handles it too, runs the operation, and is resumed once the caller's
    # handler is over: the generator's own handled exception must be intact.
    def gen():
        try:
            yield
        except Outer:
            try:
                out["ret"] = _run_op(side, op)
            except Exception as e:  # noqa: BLE001 - what the operation raised is the result
                out["exc"] = e
            yield
            out["handled"] = sys.exception()
            try:
                raise
            except BaseException as e2:  # noqa: BLE001
                out["reraised"] = e2
        yield

    it = gen()
    next(it)
    try:
        raise Outer("thrown")
    except Outer as e0:
        it.throw(e0)
    next(it)
    rec(False, "generator", out.get("handled"), out.get("reraised"))
    if "exc" in out:
        raise out["exc"]
    return out.get("ret")


def snapshot(side):
    """The engine's attributes and the cache, as they stand."""
    side.trace.paused += 1
    try:
        state = object.__getattribute__(side.engine, "__dict__") if side.engine is not None else {}
        mixin = side.module._Zorvan3ASR17BMixin
        cache = mixin.__dict__["_funasr_model_cache"]
        if isinstance(cache, ClassAttr):
            cache = cache.value
        return ("state", canon(dict(state)), canon(cache))
    finally:
        side.trace.paused -= 1


def run_side(plan, module, name):
    global CUR
    side = Side(plan, module, name)
    CUR = side
    side.install()
    try:
        base = module.Zorvan3ASR17BOfflineASR if plan["engine"] == "offline" else module.Zorvan3ASR17BStreamASR
        cls = engine_class(base, plan["override"])
        rec(False, "op", "init")
        try:
            side.engine = cls(**plan["init"])
            rec(False, "ret", None)
        except Exception as e:  # noqa: BLE001
            rec(False, "raised", e)
            return side
        if side.engine is not None:
            side.trace.events.append((False, snapshot(side)))
        for op in plan["ops"]:
            if op[1] in ("extract", "segment_samples", "buffer") and plan["engine"] == "offline":
                continue
            rec(False, "op", op)
            try:
                r = _wrapped(side, op)
                rec(False, "ret", r)
            except Exception as e:  # noqa: BLE001 - the exception is part of the trace
                rec(False, "raised", e)
            side.trace.events.append((False, snapshot(side)))
        return side
    finally:
        side.uninstall()
        CUR = None


def run(data, mod, ref, allow=frozenset()):
    """The traces of the module and of the reference for one scenario."""
    plan = decode(data, allow)
    a = run_side(plan, mod, "module")
    b = run_side(plan, ref, "reference")
    return plan, a, b


def check(data, mod, ref, allow=frozenset()):
    """Runs the scenario of ``data`` on both sides; OracleMismatch when they differ."""
    check_plan(decode(data, allow), mod, ref)


def check_plan(plan, mod, ref):
    """Runs one plan on both sides; OracleMismatch when they differ."""
    a = run_side(plan, mod, "module")
    b = run_side(plan, ref, "reference")
    try:
        compare(a.trace.events, b.trace.events, plan["allow"])
    finally:
        a.trace.tags.clear()
        b.trace.tags.clear()
        a.lens.clear()
        b.lens.clear()
        g.arm()
        # The host's base initialiser records every engine it set up.
        import probe
        probe.events.clear()


# ---------------------------------------------------------------- named scenarios


def _stream(n, final=False, wrap="plain"):
    return (wrap, "stream_generate", (n, "plain"), final, "zh")


def _rec_stream(n, final=False):
    return ("plain", "stream_generate", (n, "rec"), final, "zh")


# name -> (the fault it shows, the plan's fields). Each keeps clear of the
# other open faults (``named`` adds them to the plan's allowances).
SCENARIOS = {
    # A chunk's first __len__ in the walk empties every list that holds it:
    # the walk goes on over the buffer as it now is.
    "extract-len-clears-lists": ("extract-private", dict(
        ops=[("plain", "buffer", 3, "rec", 0, "list"), ("plain", "extract", 7)],
        len_acts={(0, 1): "clear_refs"})),
    # A key's __hash__, asked when it is deleted, empties the list of keys to delete.
    "clear-hash-clears-keys": ("clear-private", dict(
        pre=[("k0", True), ("k1", True), ("k2", True)], acts={("keyhash", 1): "clear_refs"},
        ops=[("plain", "clear", None)])),
    # A namespace key that starts answering for normalize_audio.
    "global-answered-by-other-key": ("stale-global", dict(
        gkeys=["normalize_audio"],
        ops=[_stream(3), ("plain", "flip", "normalize_audio"), _stream(3)])),
    # The fallback runs inside a generator that handles an exception thrown into it.
    "generator-keeps-handled": ("handled-lost", dict(
        acts={("generate", 1): "pad"}, ops=[("plain", "load"), ("generator", "transcribe", "f32", "zh")])),
    # The body fails, and the truth test of __exit__'s result raises.
    "exit-result-truth-raises": ("exit-context", dict(
        lock="rec", acts={("automodel", 1): "raise", ("exit", 1): "badtruth"}, ops=[("plain", "load")])),
    "debug-line-nul": ("debug-line", dict(clock={1: "1\x002", 2: "1\x002"}, ops=[_stream(4)])),
    "debug-line-surrogate": ("debug-line", dict(clock={1: "\ud800", 2: "\ud800"}, ops=[_stream(4)])),
    # A ring buffer whose append drops the oldest chunk and lowers the count.
    "ring-append-then-count": ("order", dict(
        init={"streaming_segment_sec": 8 / 16000},
        ops=[("plain", "buffer", 0, "plain", 2), _stream(3), _stream(3), _stream(3)])),
    # A __setattr__ that trims the stored buffer in place after a cut.
    "cut-count-read-back": ("order", dict(
        acts={("set:audio_buffer", 4): "trim"},
        ops=[("plain", "buffer", 3, "plain", 0, "list"), _stream(4)])),
    # The join fails after the rest was stored.
    "join-fails-after-store": ("order", dict(
        acts={("concatenate", 1): "raise"}, ops=[("plain", "buffer", 2, "plain", 0, "list"), _stream(2)])),
    # A cache whose keys() answers fewer keys than it holds.
    "keys-listed-then-deleted": ("order", dict(
        cache="sub", keys="first", pre=[("k0", None), ("k1", None)], ops=[("plain", "clear", None)])),
    # The loaded line reads the engine's device while its text is built.
    "logger-looked-up-first": ("callee-late", dict(ops=[("plain", "load")])),
    # The cut fails, and so does the recount: the count the cut leaves is stored.
    "recount-fails-after-cut": ("recount-pending", dict(
        ops=[("plain", "buffer", 1, "rec", 0, "list"), _rec_stream(3)],
        len_acts={(2, 1): "raise", (2, 2): "raise"})),
    # A chunk's first __len__ in the walk resets the engine: the chunks kept
    # are taken from the new, empty buffer, at a split and after whole chunks.
    "extract-len-resets-at-split": ("stale-buffer", dict(
        ops=[("plain", "buffer", 3, "rec", 0, "list"), ("plain", "extract", 4)],
        len_acts={(0, 1): "reset"})),
    "extract-len-resets-whole": ("stale-buffer", dict(
        ops=[("plain", "buffer", 3, "rec", 0, "list"), ("plain", "extract", 6)],
        len_acts={(0, 1): "reset"})),
    # The tail of a final call: the buffer's truth test replaces it, or its
    # length cuts one sample from it; the tail is what the attribute then holds.
    "tail-truth-replaces": ("stale-buffer", dict(
        acts={("buffer-bool", 1): "replace_buffer"},
        ops=[("plain", "buffer", 1, "plain", 0), _stream(0, final=True)])),
    "tail-length-cuts": ("stale-buffer", dict(
        acts={("buffer-len", 1): "cut"},
        ops=[("plain", "buffer", 1, "plain", 0), _stream(0, final=True)])),
}

# Scenarios that show their fault only where reads keep their order.
_NEEDS_ORDER = {"recount-fails-after-cut", "logger-looked-up-first"}


def named(name):
    """The plan of a named scenario."""
    fault, fields = SCENARIOS[name]
    allow = set(OPEN) - {fault}
    if name in _NEEDS_ORDER:
        allow.discard("order")
    return base_plan(frozenset(allow), **fields)
