"""Attributes of the modules the engines use (np.float32 and the like) are
read as ``np.float32`` in Python reads them, at each use: when the module
object's class changes to one that answers the name itself, the next call
sees that answer, and the module's own value again once the class is back.

The class of the NumPy module changes for the whole process: in a child."""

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
