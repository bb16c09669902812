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
