#!/usr/bin/env python3
"""Fuzz target: the trace differential. The bytes become a scenario (an
engine with its settings, recording stand-ins for the host, the toolkit,
NumPy and the clock, a cache and a lock, hooks that act at scripted calls,
and a sequence of operations on every method), which runs on the module and
on the plain-Python reference; the two traces of everything Python could
observe must agree (see tracediff.py).

ZORVAN_TRACE_ALLOW names known faults (comma-separated, "none" for none) that
the scenarios keep clear of; by default those still open in the module
(tracediff.OPEN)."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import grammar as g  # noqa: E402
import tracediff as tr  # noqa: E402

sys.path.insert(0, g.host_path())
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "reference"))
import models.zorvan3_asr_17b as mod  # noqa: E402
import zorvan3_asr_17b as ref  # noqa: E402

def allowed():
    named = os.environ.get("ZORVAN_TRACE_ALLOW")
    if named is None:
        return frozenset(tr.OPEN)
    names = frozenset(n for n in named.split(",") if n and n != "none")
    unknown = names - set(tr.KNOWN)
    if unknown:
        raise SystemExit(f"ZORVAN_TRACE_ALLOW: no known fault {sorted(unknown)}")
    return names


ALLOW = allowed()


def check_one(data):
    tr.check(data, mod, ref, ALLOW)


def cleanup():
    g.arm()
    if "stale-global" in ALLOW:
        refresh_memos()


def refresh_memos():
    """The module remembers the last binding of a global it served until it
    serves another (part of the stale-global fault): a plain run through
    every such call site, with the host's own bindings back in place, has it
    let go of the stand-ins of the last scenario."""
    import numpy as np
    import probe

    cache = mod._Zorvan3ASR17BMixin._funasr_model_cache
    kept = dict(cache)
    cache.clear()
    probe.hooks["log"] = lambda level, text: None
    try:
        eng = mod.Zorvan3ASR17BStreamASR(streaming_segment_sec=2 / 16000, enable_spk=True,
                                         vad_model="v", spk_model="s")
        eng.stream_generate(np.ones(3, np.float32))
        eng.stream_generate(np.ones(3, np.float32), True)
    finally:
        cache.clear()
        cache.update(kept)
        probe.reset()


if __name__ == "__main__":
    g.fuzz(check_one, cleanup, every=500)
