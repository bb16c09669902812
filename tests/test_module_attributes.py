"""Module globals and the attributes of the modules held in them
(np.float32 and the like) are read as ``np.float32`` in Python reads them,
at each use: when the module object's class changes to one that answers the
name itself, the next call sees that answer, and the module's own value
again once the class is back; a module whose ``__getattr__`` answers the
name is asked each time; a binding that was replaced is not kept alive;
and a namespace key that is not an exact str but answers for a name is
asked at each use.

The class of the NumPy module changes for the whole process: in a child."""

import gc
import sys
import types
import weakref

import numpy as np
import pytest

MODULE_CLASS = """
import json, types
import numpy as np
import probe
import models.zorvan3_asr_17b as m

offline = m.Zorvan3ASR17BOfflineASR()
stream = m.Zorvan3ASR17BStreamASR()
audio = np.zeros(4, dtype=np.float32)

def seen():
    probe.reset()
    if {how!r} == "offline":
        offline.transcribe(audio)
        (event,) = probe.of("generate")
        return str(dict(event[2])["input"].dtype)
    stream.stream_generate(audio, False)
    (event,) = probe.of("normalize_audio")
    return np.dtype(event[2]).name

class Sub(types.ModuleType):
    # A data descriptor of the class comes before the module's namespace.
    @property
    def float32(self):
        return np.float64

out = [seen(), seen()]
np.__class__ = Sub
out += [seen(), seen()]
np.__class__ = types.ModuleType
out += [seen()]
print(json.dumps(out))
"""


# offline: the audio reaches `generate` as audio.astype(np.float32) when its
# dtype differs from np.float32; stream: np.float32 is normalize_audio's
# target_dtype.
@pytest.mark.parametrize("how", ["offline", "stream"])
def test_a_new_class_of_the_numpy_module_is_followed(child, how):
    assert child(MODULE_CLASS.format(how=how)) == [
        "float32",
        "float32",
        "float64",
        "float64",
        "float32",
    ]


# A key of a namespace that is not an exact str, with the hash of a name the
# module looks up, is asked whether it equals that name, and its answer can
# change without any change to the namespace. While such a key is there the
# lookup is made afresh at each use: when the key stops answering, the name
# is gone, as it would be for a Python function.
SHADOWED = """
import json, types
import numpy as np
import probe
import models.zorvan3_asr_17b as m

class Shadow:
    def __init__(self, name):
        self.name, self.on = name, True
    def __hash__(self):
        return hash(self.name)
    def __eq__(self, other):
        return self.on and other == self.name

def outcome(fn):
    try:
        fn()
    except Exception as exc:
        return [type(exc).__name__, str(exc)]
    return "ok"

stream = m.Zorvan3ASR17BStreamASR()
stream.load()
chunk = np.zeros(4, dtype=np.float32)
if {where!r} == "global":
    # normalize_audio found only through the shadowing key.
    real = m.normalize_audio
    del m.__dict__["normalize_audio"]
    shadow = Shadow("normalize_audio")
    m.__dict__[shadow] = lambda audio, *, target_dtype: real(audio, target_dtype=target_dtype)
else:
    # time.time found only through the shadowing key of a module's namespace.
    clock = types.ModuleType("clock")
    shadow = Shadow("time")
    clock.__dict__[shadow] = __import__("time").time
    m.time = clock
out = [outcome(lambda: stream.stream_generate(chunk)) for _ in range(2)]
shadow.on = False
out += [outcome(lambda: stream.stream_generate(chunk)) for _ in range(2)]
shadow.on = True
out += [outcome(lambda: stream.stream_generate(chunk))]
print(json.dumps(out))
"""


@pytest.mark.parametrize(
    "where, gone",
    [
        ("global", ["NameError", "name 'normalize_audio' is not defined"]),
        ("attribute", ["AttributeError", "module 'clock' has no attribute 'time'"]),
    ],
)
def test_a_key_that_stops_answering_for_a_name_is_seen(child, where, gone):
    assert child(SHADOWED.format(where=where)) == ["ok", "ok", gone, gone, "ok"]

# ---- attributes a module-level __getattr__ answers ----


def tagged(tag, seen, fn):
    def answer(*args):
        seen.append(tag)
        return fn(*args)

    return answer


def float32_answer(tag, seen, real):
    # What normalize_audio is given as target_dtype shows the answer used.
    return type(tag, (), {})


def chunks(*sizes):
    def use(mod):
        engine = mod.Zorvan3ASR17BStreamASR()
        for n in sizes:
            engine.stream_generate(np.zeros(n, np.float32))

    return use


@pytest.mark.parametrize(
    "global_name, attr, answer, use, expected",
    [
        ("np", "float32", float32_answer, chunks(10), ["A", "B", "C"]),
        # Two chunks of 30000: the 48000-sample segment joins pieces of both.
        ("np", "concatenate", lambda tag, seen, real: tagged(tag, seen, real.concatenate),
         chunks(30000, 30000), ["A", "B", "C"]),
        # The clock is read twice per call.
        ("time", "time", lambda tag, seen, real: tagged(tag, seen, real.time),
         chunks(10), ["A", "A", "B", "B", "C", "C"]),
    ],
    ids=["np.float32", "np.concatenate", "time.time"],
)
def test_an_attribute_a_module_getattr_answers_is_asked_at_each_use(
    mod, probe, fresh_cache, monkeypatch, global_name, attr, answer, use, expected
):
    # The stand-in's namespace never changes: only asking it again at each
    # use finds the new answer.
    real = sys.modules["numpy" if global_name == "np" else "time"]
    answers = {}
    stand_in = types.ModuleType(f"{global_name}_stand_in")
    stand_in.__getattr__ = lambda name: answers[name] if name in answers else getattr(real, name)
    monkeypatch.setattr(mod, global_name, stand_in)
    seen = []

    def normalize(audio, target_dtype):
        if attr == "float32":
            seen.append(target_dtype.__name__)
        return np.asarray(audio, np.float32)

    probe.hooks["normalize_audio"] = normalize
    probe.hooks["generate"] = lambda model, **kw: []
    for tag in "ABC":
        answers[attr] = answer(tag, seen, real)
        use(mod)
    assert seen == expected


LAZY_NP = """
import json, types
import numpy as np
import probe
import models.zorvan3_asr_17b as m

def lazy_np():
    # Keeps what it answers in its own namespace, and while it is asked for
    # float32 rebinds `np` to a module whose float32 is float64: what that
    # read returned may not stand for `np.float32` at the next use.
    wide = types.ModuleType("np_wide")
    wide.__dict__.update({k: v for k, v in vars(np).items() if not k.startswith("__")})
    wide.float32 = np.float64
    lazy = types.ModuleType("np_lazy")

    def lazy_getattr(name):
        value = getattr(np, name)
        setattr(lazy, name, value)
        if name == "float32":
            m.np = wide
        return value

    lazy.__getattr__ = lazy_getattr
    return lazy

seen = []

class Model:
    def generate(self, input, **kw):
        seen.append(str(input.dtype))
        return []

# First use of np.float32 in a fresh interpreter, before any namespace is
# watched: `audio.astype(np.float32)` already reads the new `np`.
m.np = lazy_np()
offline = m.Zorvan3ASR17BOfflineASR()
offline._funasr_model = Model()
offline.transcribe(np.zeros(4, np.int16))
offline.transcribe(np.zeros(4, np.int16))

# Once the namespace is watched: the rebinding is reported while the read
# runs, and the next call reads the new `np`.
m.np = lazy_np()
stream = m.Zorvan3ASR17BStreamASR()
stream._funasr_model = Model()
for _ in range(2):
    probe.reset()
    stream.stream_generate(np.zeros(4, np.float32))
    (event,) = probe.of("normalize_audio")
    seen.append(np.dtype(event[2]).name)
print(json.dumps(seen))
"""


def test_a_module_getattr_that_rebinds_its_global_is_not_remembered(child):
    assert child(LAZY_NP) == ["float64", "float64", "float32", "float64"]


def test_np_is_read_again_for_the_float32_of_an_empty_segment(mod, monkeypatch):
    # np.zeros(0, dtype=np.float32) reads `np` twice: finding `zeros` may
    # rebind it, and the dtype comes from the new binding.
    engine = mod.Zorvan3ASR17BStreamASR()
    wide = types.SimpleNamespace(float32=np.float64)

    class Numpy:
        float32 = np.float32

        @property
        def zeros(self):
            mod.np = wide
            return np.zeros

    monkeypatch.setattr(mod, "np", Numpy())
    segment, rest = engine._extract_segment(5)
    assert segment.dtype == np.float64 and segment.shape == (0,) and rest == []


def test_resolve_device_is_found_before_its_setting_is_read(mod, fresh_cache, monkeypatch):
    # A config key with the hash of "device" is asked whether it equals
    # "device" while the setting is read, and rebinds resolve_device then:
    # the call already has its callee, the binding found first.
    real = mod.resolve_device
    calls = []

    def resolver(tag):
        def resolve(device):
            calls.append((tag, device))
            return real(device)
        return resolve

    class LikeDevice:
        armed = False

        def __hash__(self):
            return hash("device")

        def __eq__(self, other):
            if LikeDevice.armed:
                LikeDevice.armed = False
                mod.resolve_device = resolver("later")
            return False

    monkeypatch.setattr(mod, "resolve_device", resolver("first"))
    config = {LikeDevice(): "", "model_name": "Zorvan/Zorvan3-ASR-1.7B", "device": "cpu",
              "dtype": "bf16", "forced_aligner": "Zorvan/Zorvan3-ForcedAligner-0.6B"}
    LikeDevice.armed = True
    mod._Zorvan3ASR17BMixin._get_or_create_funasr_model(config)
    assert calls == [("first", "cpu"), ("later", "cpu"), ("later", "cpu")]


# ---- what a rebound global leaves behind ----


def stand_in_for(name, real):
    """A new object doing what the global `name` does."""
    if name in ("np", "time"):
        module = types.ModuleType(f"{name}_stand_in")
        module.__dict__.update({k: v for k, v in vars(real).items() if not k.startswith("__")})
        return module
    if name == "logger":
        return type("Logger", (), {"info": staticmethod(real.info), "warning": staticmethod(real.warning),
                                   "debug": staticmethod(real.debug)})()
    if name == "normalize_audio":
        return lambda audio, *, target_dtype: real(audio, target_dtype=target_dtype)
    return lambda *args: real(*args)


def use_globals(mod):
    # Loads (resolve_device, logger), converts float64 audio (np.float32),
    # normalises and cuts a stream (normalize_audio, np.concatenate, time.time).
    mod._Zorvan3ASR17BMixin._funasr_model_cache.clear()
    mod.Zorvan3ASR17BOfflineASR().transcribe(np.zeros(4, np.float64))
    engine = mod.Zorvan3ASR17BStreamASR()
    engine.stream_generate(np.zeros(30000, np.float32))
    engine.stream_generate(np.zeros(30000, np.float32))


@pytest.mark.parametrize("name", ["normalize_audio", "logger", "resolve_device", "np", "time"])
def test_a_replaced_binding_is_not_kept_alive(mod, fresh_cache, name):
    real = mod.__dict__[name]
    replacement = stand_in_for(name, real)
    mod.__dict__[name] = replacement
    try:
        use_globals(mod)
        use_globals(mod)
    finally:
        mod.__dict__[name] = real
    gone = weakref.ref(replacement)
    del replacement
    gc.collect()
    assert gone() is None
