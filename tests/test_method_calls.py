"""The engines call their own methods (_convert_funasr_results,
_transcribe_with_funasr, _extract_segment) through the instance, as
``self.name(...)`` in Python would: whatever the class holds under the name
at that moment is called, and it is called by the rules of the vectorcall
protocol, whatever kind of callable it is.

Both can crash the interpreter when broken, so the calls run in a child."""

import os
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

NATIVE = Path(__file__).resolve().parent / "native"


# ---- a staticmethod given a new callable in place -------------------------

# staticmethod.__init__ replaces the callable of an existing staticmethod and
# drops the old one; the class's dict entry and version tag stay as they
# were, so only a lookup made at the call sees the change. Python calls the
# new callable; anything that kept the old one calls a freed function (a
# crash), or the old code.
STATIC_REINIT = """
import gc, json
import numpy as np
import models.zorvan3_asr_17b as m

Mixin = m._Zorvan3ASR17BMixin
if {subclass!r}:
    class Engine(m.Zorvan3ASR17BOfflineASR):
        _convert_funasr_results = staticmethod(lambda results: ["old", len(results)])
    owner = Engine
else:
    Engine = m.Zorvan3ASR17BOfflineASR
    owner = Mixin

engine = Engine()
audio = np.zeros(4, dtype=np.float32)
before = [engine.transcribe(audio) for _ in range(3)]

def f(results):
    return ["from f", len(results)]

owner.__dict__["_convert_funasr_results"].__init__(f)
gc.collect()
# Whatever the old function's memory is given to next.
churn = [(lambda r: r, [i] * 8, str(i) * 40) for i in range(2000)]
after = [engine.transcribe(audio) for _ in range(3)]
print(json.dumps({{
    "before": before,
    "after": after,
    "python": Engine._convert_funasr_results([{{}}]),
}}))
"""


@pytest.mark.parametrize("subclass", [False, True], ids=["module's own", "subclass's"])
def test_staticmethod_given_a_new_callable_in_place_is_called_anew(child, subclass):
    out = child(STATIC_REINIT.format(subclass=subclass))
    if subclass:
        assert out["before"] == [["old", 1]] * 3
    else:
        assert [r[0]["text"] for r in out["before"]] == ["ok"] * 3
    assert out["python"] == ["from f", 1]
    assert out["after"] == [["from f", 1]] * 3


# ---- a callee that writes the slot before its arguments -------------------


def module_is_sanitized(mod):
    return b"__asan_report_load" in Path(mod.__file__).read_bytes()


@pytest.fixture(scope="session")
def slot_writer_dir(tmp_path_factory):
    """tests/native/slot_writer.c built for the running interpreter, with
    AddressSanitizer when the module under test has it (its accesses are
    only checked in instrumented code)."""
    import importlib

    mod = importlib.import_module("models.zorvan3_asr_17b")
    out = tmp_path_factory.mktemp("native")
    cc = (sysconfig.get_config_var("CC") or "cc").split()
    if not shutil.which(cc[0]):
        pytest.fail(f"no C compiler for the test callee: {cc[0]}")
    flags = ["-shared", "-fPIC", "-O1", "-Wall", "-Werror"]
    flags += ["-I", sysconfig.get_paths()["include"]]
    if module_is_sanitized(mod):
        flags += ["-fsanitize=address", "-fno-omit-frame-pointer"]
    target = out / ("slot_writer" + sysconfig.get_config_var("EXT_SUFFIX"))
    # The compiler must not run under the sanitizer runtime the test run
    # preloads: its own leaks would count as reports of the run.
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LD_PRELOAD", "ASAN_", "LSAN_", "UBSAN_"))}
    proc = subprocess.run(
        cc + flags + [str(NATIVE / "slot_writer.c"), "-o", str(target)],
        env=env,
        capture_output=True,
        text=True,
    )
    assert proc.returncode == 0, proc.stderr
    return out


# Each place where an engine calls a method of its own. The writer in the
# subclass delegates to the engine's own method, so the results must be
# those of a plain engine.
PLACES = [
    ("Zorvan3ASR17BOfflineASR", "_convert_funasr_results", "offline"),
    ("Zorvan3ASR17BOfflineASR", "_transcribe_with_funasr", "offline"),
    ("Zorvan3ASR17BStreamASR", "_transcribe_with_funasr", "stream"),
    ("Zorvan3ASR17BStreamASR", "_extract_segment", "stream"),
    ("Zorvan3ASR17BStreamASR", "_convert_funasr_results", "stream"),
]

SLOT_WRITER = """
import json
import numpy as np
import models.zorvan3_asr_17b as m
from slot_writer import SlotWriter

m.SAMPLE_RATE = 10
Base = getattr(m, {base!r})
seen = []

def delegate(writer, self, *args, **kwargs):
    seen.append(writer is self.__class__.__dict__[{name!r}])
    return getattr(super(Engine, self), {name!r})(*args, **kwargs)

class Engine(Base):
    {name} = SlotWriter(delegate)

def run(cls):
    if {how!r} == "offline":
        engine = cls()
        return [engine.transcribe(np.arange(n, dtype=np.float32)) for n in (3, 4, 5)]
    engine = cls(streaming_segment_sec=1.0)
    out = []
    for n in (4, 12, 7, 25):
        out += engine.stream_generate(np.zeros(n, dtype=np.float32), False)
    out += engine.stream_generate(np.zeros(3, dtype=np.float32), True)
    return out

plain = run(Base)
written = run(Engine)
writer = Engine.__dict__[{name!r}]
print(json.dumps({{
    "same": written == plain,
    "calls": len(seen),
    "through_writer": all(seen),
    "counted": writer.lent + writer.copied,
}}))
"""


@pytest.mark.parametrize("base, name, how", PLACES)
def test_a_callee_may_use_the_slot_the_flag_lends(child, slot_writer_dir, base, name, how):
    # PEP 590: with PY_VECTORCALL_ARGUMENTS_OFFSET set the callee may write
    # args[-1] (restoring it before it returns), so the flag may only come
    # with an array whose slot before it is the caller's to lend. A caller
    # that passes it on with an array of its own that has no such slot gets
    # a write outside that array: AddressSanitizer reports it (the run
    # under scripts/sanitize.sh fails); an ordinary build does not notice.
    out = child(SLOT_WRITER.format(base=base, name=name, how=how), extra_path=[slot_writer_dir])
    assert out["calls"] > 0
    assert out == {
        "same": True,
        "calls": out["calls"],
        "through_writer": True,
        "counted": out["calls"],
    }
