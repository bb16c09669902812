"""The trace differential as a table (fuzz/tracediff.py): each scenario runs
on the module and on the plain-Python reference (reference/), and the two
traces of everything Python can observe (reads and writes on the engine and
its buffer, host and toolkit calls with their arguments, results, exceptions
with their chains) must agree.

Seeded scenarios keep clear of the faults still open in the module
(tracediff.OPEN); each named scenario shows one fault and is expected to fail
while that fault is open. Every case runs in a child interpreter: a hostile
callback that meets a fault may crash it."""

import os
import re
import textwrap

import pytest

from conftest import REPO, run_py

FUZZ = REPO / "fuzz"
REFERENCE = REPO / "reference"


def _tracediff():
    import sys

    if str(FUZZ) not in sys.path:
        sys.path.insert(0, str(FUZZ))
    import tracediff

    return tracediff


td = _tracediff()

PRELUDE = textwrap.dedent(f"""
    import sys
    sys.path.insert(0, {str(FUZZ)!r})
    sys.path.insert(0, {str(REFERENCE)!r})
    import tracediff as td
    import models.zorvan3_asr_17b as mod
    import zorvan3_asr_17b as ref
""")


def run_child(body):
    r = run_py(PRELUDE + textwrap.dedent(body), timeout=300)
    assert r.returncode == 0, (r.stdout + r.stderr)[-6000:]
    assert "traces agree" in r.stdout, r.stdout[-3000:]


# Seeds are grouped so that a child interpreter's start is paid per group.
SEED_GROUPS = [range(start, start + 100) for start in range(0, 800, 100)]


@pytest.mark.parametrize("seeds", SEED_GROUPS, ids=lambda s: f"seeds-{s.start}-{s.stop - 1}")
def test_seeded_scenarios_agree(seeds):
    run_child(f"""
        import random
        for seed in {list(seeds)!r}:
            data = random.Random(seed).randbytes(240)
            try:
                td.check(data, mod, ref, td.OPEN)
            except td.OracleMismatch as e:
                raise SystemExit(f"seed {{seed}}: {{e}}")
        print("traces agree")
    """)


def _named_cases():
    for name, (fault, _) in td.SCENARIOS.items():
        marks = ()
        if fault in td.OPEN:
            marks = pytest.mark.xfail(strict=True, reason=f"open fault {fault}: {td.KNOWN[fault]}")
        yield pytest.param(name, id=name, marks=marks)


def _reports_aside(monkeypatch, folder):
    # A scenario of an open fault may crash its child: under the sanitizers
    # that child's report is the expected failure, not one of the run's.
    for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if var in os.environ:
            monkeypatch.setenv(var, re.sub(r"log_path=[^:]*", f"log_path={folder}/{var}",
                                           os.environ[var]))
    if "ZORVAN_UBSAN_LOG" in os.environ:
        monkeypatch.setenv("ZORVAN_UBSAN_LOG", str(folder / "ubsan"))


@pytest.mark.parametrize("name", list(_named_cases()))
def test_named_scenario_agrees(name, monkeypatch, tmp_path):
    if td.SCENARIOS[name][0] in td.OPEN:
        _reports_aside(monkeypatch, tmp_path)
    run_child(f"""
        td.check_plan(td.named({name!r}), mod, ref)
        print("traces agree")
    """)


def test_a_fault_planted_in_the_reference_is_found():
    # The instrument itself: a reference that counts before it appends must
    # be told apart from the module on an ordinary stream.
    run_child("""
        import numpy as np
        Stream = ref.Zorvan3ASR17BStreamASR
        original = Stream.stream_generate

        def counted_first(self, audio, is_final=False, language="zh"):
            self._buffer_total = self._buffer_total + 0
            return original(self, audio, is_final, language)

        Stream.stream_generate = counted_first
        plan = td.base_plan(frozenset(), ops=[("plain", "stream_generate", (3, "plain"), False, "zh")])
        try:
            td.check_plan(plan, mod, ref)
        except td.OracleMismatch:
            print("traces agree")   # that is, the planted difference was seen
        else:
            raise SystemExit("a reference that writes the count first went unnoticed")
    """)
