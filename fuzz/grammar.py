"""Shared pieces of the fuzz targets: the byte decoder, a grammar of values
(plain and hostile) built from it, and the leak guard.

Every object the grammar makes that carries behaviour of its own is a
``Tracked`` instance, so a reference the module keeps by mistake shows as a
live count that does not return to zero. Hostile behaviour is scripted from
the input (which call acts, and how), so that two builds of the same bytes
behave alike: the conversion target builds its input twice, once for the
module and once for the reference.
"""

import gc
import os
import sys
import warnings

import numpy as np

# Hostile values make NumPy warn (overflow in a cast and the like); the
# warnings say nothing about the module and cost time.
warnings.simplefilter("ignore")


class HostileError(Exception):
    """What a hostile object raises; carries the serial of its thrower."""


class OracleMismatch(AssertionError):
    """The module disagreed with the reference model."""


class LeakFound(AssertionError):
    """References survived a run: the module kept what it should have let go."""


# ---------------------------------------------------------------- decoding


class Bytes:
    """Reads structured choices from the fuzzer's bytes; past the end every
    read gives 0, so any input decodes to something."""

    __slots__ = ("data", "pos")

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def byte(self):
        p = self.pos
        if p < len(self.data):
            self.pos = p + 1
            return self.data[p]
        return 0

    def pick(self, n):
        return self.byte() % n if n > 1 else 0

    def choose(self, seq):
        return seq[self.pick(len(seq))]

    def bool(self):
        return self.byte() & 1 == 1

    def u16(self):
        return self.byte() | (self.byte() << 8)

    def int(self):
        kind = self.pick(8)
        if kind == 0:
            return self.pick(5)
        if kind == 1:
            return -self.pick(5)
        if kind == 2:
            return self.u16()
        if kind == 3:
            return 1 << self.pick(70)
        if kind == 4:
            return -(1 << self.pick(70))
        return self.pick(64)

    def text(self, limit=8):
        n = self.pick(limit + 1)
        alphabet = "abzh_ -0\u00e9\u4e2d\U0001f600"
        return "".join(alphabet[self.pick(len(alphabet))] for _ in range(n))


# ---------------------------------------------------------------- tracked objects


class Tracked:
    """Base of every behaving object the grammar makes: counts live instances."""

    live = 0
    serial = 0
    armed = False

    def _track(self, acts):
        MADE.append(self)
        Tracked.live += 1
        Tracked.serial += 1
        self.sid = Tracked.serial
        # acts: list of actions taken on successive calls of the hooked method,
        # the last one repeated. See act().
        self.acts = acts or [0]
        self.calls = 0
        self.owner = None

    def __del__(self):
        Tracked.live -= 1

    def act(self):
        """Run the scripted action for this call; True means 'behave normally'."""
        if not self.armed:
            return 0
        i = self.calls
        self.calls += 1
        a = self.acts[i] if i < len(self.acts) else self.acts[-1]
        if a == 1:
            raise HostileError(self)
        if a == 2:
            mutate(self.owner)
        elif a == 3:
            gc.collect(0)
        elif a == 4:
            mutate(self.owner)
            gc.collect(0)
        return a

    def __repr__(self):
        return f"<{type(self).__name__} #{self.sid}>"


MADE = []   # objects made since the last arm(); their scripts wait until then


def arm():
    """Start the scripts of everything made since the last call."""
    for x in MADE:
        x.armed = True
    MADE.clear()


def mutate(owner):
    """Change the container this object sits in, as a hostile callback can."""
    if isinstance(owner, dict):
        if owner:
            owner.pop(next(iter(owner)), None)
        owner["mutated"] = None
        owner["text"] = "m"
    elif isinstance(owner, list):
        # Same length after, so that iterating over it still ends.
        if owner:
            del owner[0]
        owner.append({"text": "m"})
    elif owner is not None and hasattr(owner, "audio_buffer"):
        # An engine whose state changes under the call: a buffer that its
        # count does not describe, and the model dropped.
        owner.audio_buffer = [np.ones(2, np.float32)]
        owner._buffer_total = 7
        owner._funasr_model = None


ACTIONS = (0, 0, 0, 1, 2, 3, 4, 5)   # 5: behave oddly (wrong return type)


def actions(b):
    n = 1 + b.pick(3)
    return [b.choose(ACTIONS) for _ in range(n)]


class HIndex(Tracked):
    def __init__(self, value, acts):
        self._track(acts)
        self.value = value

    def __index__(self):
        if self.act() == 5:
            return 1.5
        return self.value


class HFloat(Tracked):
    def __init__(self, value, acts):
        self._track(acts)
        self.value = value

    def __float__(self):
        if self.act() == 5:
            return "x"
        return self.value


class HBool(Tracked):
    def __init__(self, value, acts):
        self._track(acts)
        self.value = value

    def __bool__(self):
        if self.act() == 5:
            return 2
        return self.value


class HLen(Tracked):
    def __init__(self, value, acts):
        self._track(acts)
        self.value = value

    def __len__(self):
        if self.act() == 5:
            return -1
        return self.value


class HEq(Tracked):
    """Hashes as ``like`` does, so it meets that key in a dict's probe, then
    runs its script in ``__eq__`` (and ``__hash__``)."""

    def __init__(self, like, acts, hash_acts):
        self._track(acts)
        self.like = like
        self.hash_acts = hash_acts
        self.hash_calls = 0

    def __hash__(self):
        if not self.armed:
            return hash(self.like)
        i = self.hash_calls
        self.hash_calls += 1
        a = self.hash_acts[i] if i < len(self.hash_acts) else self.hash_acts[-1]
        if a == 1:
            raise HostileError(self)
        return hash(self.like)

    def __eq__(self, other):
        if self.act() == 5:
            return NotImplemented
        return False

    def __ne__(self, other):
        return True


class HText(Tracked):
    """Its text (``str``, ``format``) is scripted: a cache key is made of it."""

    def __init__(self, acts):
        self._track(acts)

    def __str__(self):
        if self.act() == 5:
            return 5
        return "t"

    def __format__(self, format_spec):
        return str(self)


class TStr(Tracked, str):
    def __init__(self, *a):
        self._track(None)


class HStr(Tracked, str):
    """A str subclass whose comparison and hash are scripted."""

    def __init__(self, *a):
        self._track(None)

    def setup(self, acts):
        self.acts = acts
        return self

    def __eq__(self, other):
        if self.act() == 5:
            return NotImplemented
        return str.__eq__(self, other)

    def __hash__(self):
        return str.__hash__(self)


class TDict(Tracked, dict):
    def __init__(self, *a, **k):
        self._track(None)
        dict.__init__(self, *a, **k)


class HGetDict(Tracked, dict):
    """A dict subclass whose ``get`` runs a script before answering."""

    def __init__(self, *a, **k):
        self._track(None)
        dict.__init__(self, *a, **k)

    def setup(self, acts):
        self.acts = acts
        self.owner = self
        return self

    def get(self, key, *default):
        self.act()
        return dict.get(self, key, *default)


class Getter(Tracked):
    """Not a dict at all: only a ``get`` method over a table it keeps."""

    def __init__(self, table, acts):
        self._track(acts)
        self.table = table
        self.owner = table

    def get(self, key, *default):
        self.act()
        return self.table.get(key, *default)


class TList(Tracked, list):
    def __init__(self, *a):
        self._track(None)
        list.__init__(self, *a)


class HIter(Tracked):
    """An iterable that runs its script on every item it yields."""

    def __init__(self, items, acts):
        self._track(acts)
        self.items = items
        self.owner = items

    def __iter__(self):
        i = 0
        while i < len(self.items):
            self.act()
            if i < len(self.items):
                yield self.items[i]
            i += 1

    def __bool__(self):
        return bool(self.items)


class Opaque(Tracked):
    def __init__(self):
        self._track(None)


# ---------------------------------------------------------------- values


FLOATS = (0.0, -0.0, 1.5, -2.75, 3.0, 1e308, 5e-324, float("nan"), float("inf"), float("-inf"), 4.9)
DTYPES = (np.float32, np.float64, np.int16, np.int32, np.int64, np.uint8, np.float16, np.bool_, np.complex64)
STR_POOL = ("", "zh", "en", "auto", "cpu", "fp16", "bf16", "fp32", "float32", "vad_segment", "default",
            "x", "dtype", "ncpu", "language", "audio", "is_final", "text", "model", "kwargs")


def array(b, dtype=None):
    if dtype is None:
        dtype = b.choose(DTYPES)
    shape = b.choose(((0,), (1,), (3,), (16,), (2, 3), (0, 2), (), (40,)))
    n = int(np.prod(shape)) if shape else 1
    return (np.arange(n) % 7).astype(dtype).reshape(shape)


def value(b, depth=0, owner=None):
    """A value of any kind the host might pass, hostile ones included."""
    kind = b.pick(24)
    if kind == 0:
        return None
    if kind == 1:
        return b.bool()
    if kind == 2:
        return b.int()
    if kind == 3:
        return b.choose(FLOATS)
    if kind == 4:
        return b.choose(STR_POOL)
    if kind == 5:
        return b.text()
    if kind == 6:
        return TStr(b.choose(STR_POOL))
    if kind == 7:
        return HStr(b.choose(STR_POOL)).setup(actions(b))
    if kind == 8:
        return b.choose((np.int64(3), np.float32(2.5), np.float64("nan"), np.bool_(True), np.int16(-4),
                         np.float64(1e300), np.uint8(7)))
    if kind == 9:
        return array(b)
    if kind == 10:
        v = HIndex(b.int(), actions(b))
        v.owner = owner
        return v
    if kind == 11:
        v = HFloat(b.choose(FLOATS), actions(b))
        v.owner = owner
        return v
    if kind == 12:
        v = HBool(b.bool(), actions(b))
        v.owner = owner
        return v
    if kind == 13:
        v = HLen(b.pick(3), actions(b))
        v.owner = owner
        return v
    if kind == 14:
        v = HEq(b.choose(STR_POOL), actions(b), actions(b))
        v.owner = owner
        return v
    if kind == 15 and depth < 2:
        d = TDict() if b.bool() else {}
        for _ in range(b.pick(3)):
            d[b.choose(STR_POOL)] = value(b, depth + 1, d)
        return d
    if kind == 16 and depth < 2:
        lst = TList() if b.bool() else []
        for _ in range(b.pick(3)):
            lst.append(value(b, depth + 1, lst))
        return lst
    if kind == 17:
        return complex(b.pick(4), b.pick(3))
    if kind == 18:
        return Opaque()
    if kind == 20:
        v = HText(actions(b))
        v.owner = owner
        return v
    if kind == 19:
        return b.choose((b"zh", bytearray(b"x"), (), (1, 2), frozenset()))
    return b.choose((0, 1, "", "zh", None, True, False, 3.0))


# ---------------------------------------------------------------- leak guard


class LeakGuard:
    """Every ``every`` inputs, once an input's own locals are gone: after
    ``cleanup`` and a full collection no grammar object may be alive (the
    module keeps none of them past a call), and the number of objects the
    collector tracks may not have grown past ``slack`` since the 200th."""

    def __init__(self, cleanup, every=2000, slack=2000):
        self.cleanup = cleanup
        self.every = every
        self.slack = slack
        self.n = 0
        self.base = None

    def tick(self):
        self.n += 1
        if self.n == 200:
            self.base = self.measure()
        elif self.n % self.every == 0:
            self.check()

    def measure(self):
        self.cleanup()
        gc.collect()
        gc.collect()
        return len(gc.get_objects())

    def check(self):
        objs = self.measure()
        if Tracked.live:
            found = [o for o in gc.get_objects() if isinstance(o, Tracked)]
            refs = [repr(r)[:200] for o in found[:3] for r in gc.get_referrers(o) if r is not found]
            raise LeakFound(f"{Tracked.live} grammar objects still alive after {self.n} inputs: "
                            f"{found[:10]!r}; held by {refs} (none shown: held from native code)")
        if self.base is not None and objs - self.base > self.slack:
            raise LeakFound(f"tracked objects grew from {self.base} to {objs} over {self.n} inputs")


def fuzz(check_one, cleanup, every):
    """Runs a target under libFuzzer: each input through ``check_one``, and
    the leak check every ``every`` inputs (FUZZ_LEAK_EVERY overrides it),
    once the input's own locals are gone."""
    import atheris

    guard = LeakGuard(cleanup, every=int(os.environ.get("FUZZ_LEAK_EVERY", str(every))))

    def one(data):
        check_one(data)
        guard.tick()

    atheris.Setup(sys.argv, one)
    atheris.Fuzz()


def host_path():
    """The host folder: ZORVAN_FUZZ_HOST when set (the corpus replay in the
    test suite), else the runner's first argument after the script."""
    host = os.environ.get("ZORVAN_FUZZ_HOST")
    return host if host else sys.argv.pop(1)
