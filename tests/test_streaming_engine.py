"""The streaming engine: the segment length, buffering and cutting, the tail,
the debug line, and what a failure leaves in the buffer. What it shares with
the offline engine is tested for both in test_engines.py.

Most tests replace the toolkit adapter in a subclass (which also shows that
the engine reaches it through the instance) and shrink the segment to ten
samples by rebinding SAMPLE_RATE before construction, so that buffer
contents can be written out by hand. Chunks carry their global sample index
as values, so the order of what was transcribed can be read back exactly.
"""

import math
import textwrap
import types

import numpy as np
import pytest

from conftest import interpreter_message

@pytest.fixture
def S(mod, probe):
    """The engine with the adapter replaced: loading stores a marker model,
    transcription records what it got and returns one record per segment."""

    class S(mod.Zorvan3ASR17BStreamASR):
        def _load_funasr_model(self):
            probe.record("load")
            self._funasr_model = "model"

        # Keyword-only: a positional output_timestamp would fail here.
        def _transcribe_with_funasr(self, audio, language, *, output_timestamp):
            probe.record("transcribe", audio, language, output_timestamp)
            return [{"n": len(audio), "first": float(audio[0]) if len(audio) else None}]

    return S


@pytest.fixture
def small(S, mod, monkeypatch):
    """An engine with ten-sample segments (SAMPLE_RATE 10, one second)."""

    def make(**kw):
        monkeypatch.setattr(mod, "SAMPLE_RATE", 10)
        engine = S(streaming_segment_sec=1.0, **kw)
        assert engine.streaming_segment_samples == 10
        return engine

    return make


class Source:
    """Consecutive float32 chunks whose values are their sample indices."""

    def __init__(self):
        self.pos = 0

    def take(self, n):
        chunk = np.arange(self.pos, self.pos + n, dtype=np.float32)
        self.pos += n
        return chunk


def transcribed(probe):
    return [e[1] for e in probe.of("transcribe")]


def lengths(buffer):
    return [len(c) for c in buffer]


def assert_consistent(engine):
    assert type(engine.audio_buffer) is list
    assert type(engine._buffer_total) is int
    assert engine._buffer_total == sum(lengths(engine.audio_buffer))
    assert all(len(c) > 0 for c in engine.audio_buffer)


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize(
    "sec, rate, samples",
    [
        (3.0, 16000, 48000),
        (0.5, 16000, 8000),
        (1.00001, 16000, 16000),  # truncated, not rounded
        (2, 16000, 32000),
        (1.0, 8000, 8000),  # SAMPLE_RATE read at construction
        (3.0, 8000.5, 24001),  # a float rate gives a float product, then int()
        (2.0, np.int64(100), 200),
    ],
)
def test_segment_length_in_samples(S, mod, monkeypatch, sec, rate, samples):
    monkeypatch.setattr(mod, "SAMPLE_RATE", rate)
    engine = S(streaming_segment_sec=sec)
    assert engine.streaming_segment_samples == samples
    assert type(engine.streaming_segment_samples) is int


@pytest.mark.parametrize(
    "sec, rate, shown",
    [
        (0, 16000, "0.0"),
        (-0.0, 16000, "-0.0"),
        (-1.5, 16000, "-1.5"),
        (1e-05, 16000, "1e-05"),  # 0.16 samples truncates to none
        (3.0, 0, "3.0"),
    ],
)
def test_segment_length_of_none_is_refused_before_it_is_stored(S, mod, monkeypatch, probe, sec, rate, shown):
    # A length of zero would make the segment loop of stream_generate endless.
    # It is worked out where construction works it out, after the base
    # initialiser and the three settings before it, and refused there.
    monkeypatch.setattr(mod, "SAMPLE_RATE", rate)
    engine = S.__new__(S)
    with pytest.raises(ValueError) as info:
        engine.__init__(streaming_segment_sec=sec)
    assert str(info.value) == f"streaming_segment_sec must give a positive segment length, got {shown}"
    assert len(probe.of("BaseASR.__init__")) == 1
    assert (engine.dtype, engine.max_new_tokens) == ("", 256)
    for name in ("streaming_segment_samples", "audio_buffer", "_buffer_total", "ncpu"):
        assert not hasattr(engine, name), name


def test_sample_rate_is_read_after_the_base_initialiser(S, mod, monkeypatch, probe):
    # A base initialiser (or anything it calls) that rebinds SAMPLE_RATE is
    # seen: the rate is read when the length is worked out, not before.
    def rebinding_init(self, **kwargs):
        mod.SAMPLE_RATE = 8000

    monkeypatch.setattr(mod, "SAMPLE_RATE", 16000)
    probe.hooks["BaseASR.__init__"] = rebinding_init
    assert S(streaming_segment_sec=3.0).streaming_segment_samples == 24000


@pytest.mark.parametrize(
    "sec, rate, exc, text",
    [
        (float("nan"), 16000, ValueError, "cannot convert float NaN to integer"),
        (float("inf"), 16000, OverflowError, "cannot convert float infinity to integer"),
        (3.0, "16000", TypeError, "can't multiply sequence by non-int of type 'float'"),
    ],
)
def test_segment_length_errors_of_the_interpreter_propagate(S, mod, monkeypatch, probe, sec, rate, exc, text):
    monkeypatch.setattr(mod, "SAMPLE_RATE", rate)
    with pytest.raises(exc) as info:
        S(streaming_segment_sec=sec)
    assert str(info.value) == text


def test_missing_sample_rate_is_a_name_error(S, mod, monkeypatch):
    monkeypatch.delattr(mod, "SAMPLE_RATE")
    with pytest.raises(NameError, match=r"^name 'SAMPLE_RATE' is not defined$"):
        S()


# ------------------------------------------------------------ buffer arithmetic

# chunk lengths fed one per call (is_final on the last call when `final`),
# segment lengths transcribed in each call, chunk lengths buffered after it.
BUFFER_CASES = {
    "one chunk cut several times": ([35], False, [[10, 10, 10]], [[5]]),
    "one chunk cut several times, tail": ([35], True, [[10, 10, 10, 5]], [[]]),
    "chunks straddling cuts": ([6, 6, 6], False, [[], [10], []], [[6], [2], [2, 6]]),
    "straddle, then several cuts": ([8, 25], False, [[], [10, 10, 10]], [[8], [3]]),
    "exact fits": ([5, 5, 10, 20], False, [[], [10], [10], [10, 10]], [[5], [], [], []]),
    "empty chunks": ([0, 4, 0, 6, 0], False, [[], [], [], [10], []], [[], [4], [4], [], []]),
    "tail of several chunks": ([3, 4, 2], True, [[], [], [9]], [[3], [3, 4], []]),
    "final after a cut that took everything": ([4, 6], True, [[], [10]], [[4], []]),
    "final with an empty chunk": ([7, 0], True, [[], [7]], [[7], []]),
    "final with nothing ever fed": ([0], True, [[]], [[]]),
}


@pytest.mark.parametrize("chunks, final, segments, buffered", BUFFER_CASES.values(), ids=BUFFER_CASES.keys())
def test_buffer_arithmetic(small, probe, chunks, final, segments, buffered):
    engine = small()
    source = Source()
    for i, n in enumerate(chunks):
        before = len(probe.of("transcribe"))
        is_final = final and i == len(chunks) - 1
        results = engine.stream_generate(source.take(n), is_final=is_final)
        got = transcribed(probe)[before:]
        assert lengths(got) == segments[i]
        assert lengths(engine.audio_buffer) == buffered[i]
        assert_consistent(engine)
        # Records of this call's segments, oldest first.
        assert results == [{"n": len(a), "first": float(a[0])} for a in got]
    # Every sample fed is transcribed once, in order, or is still buffered.
    pieces = transcribed(probe) + engine.audio_buffer
    everything = np.concatenate(pieces) if pieces else np.zeros(0, np.float32)
    np.testing.assert_array_equal(everything, np.arange(sum(chunks), dtype=np.float32))
    assert all(a.dtype == np.float32 and a.ndim == 1 for a in transcribed(probe))


@pytest.mark.parametrize(
    "chunks, segments, remaining",
    [
        ([16000, 16000, 16000], [[], [], [48000]], []),
        ([100000], [[48000, 48000]], [4000]),
        ([30000, 30000], [[], [48000]], [12000]),
    ],
)
def test_default_segment_length(S, probe, chunks, segments, remaining):
    engine = S()
    source = Source()
    for n, expected in zip(chunks, segments):
        before = len(probe.of("transcribe"))
        engine.stream_generate(source.take(n))
        assert lengths(transcribed(probe)[before:]) == expected
    assert lengths(engine.audio_buffer) == remaining
    assert_consistent(engine)
    total = sum(chunks)
    np.testing.assert_array_equal(
        np.concatenate(transcribed(probe) + engine.audio_buffer), np.arange(total, dtype=np.float32)
    )


@pytest.fixture
def np_calls(mod, monkeypatch):
    """np rebound to a proxy that records concatenate and zeros."""
    calls = []

    class NumpyProxy:
        def __getattr__(self, name):
            return getattr(np, name)

        def concatenate(self, *args, **kw):
            calls.append(("concatenate", type(args[0]), lengths(args[0]), kw))
            return np.concatenate(*args, **kw)

        def zeros(self, *args, **kw):
            calls.append(("zeros", args, kw))
            return np.zeros(*args, **kw)

    monkeypatch.setattr(mod, "np", NumpyProxy())
    return calls


def test_single_chunk_or_piece_reaches_toolkit_uncopied(small, probe, np_calls):
    engine = small()
    source = Source()
    whole = source.take(10)
    engine.stream_generate(whole)
    assert transcribed(probe)[0] is whole

    big = source.take(25)
    engine.stream_generate(big)
    first, second = transcribed(probe)[1:]
    head = engine.audio_buffer[0]
    for view in (first, second, head):
        assert view.base is big
    assert (len(first), len(second), len(head)) == (10, 10, 5)

    small_tail = source.take(3)
    engine.reset()
    engine.stream_generate(small_tail, is_final=True)
    assert transcribed(probe)[3] is small_tail
    assert np_calls == []


def test_concatenate_only_over_the_pieces_of_a_segment(small, probe, np_calls):
    engine = small()
    source = Source()
    engine.stream_generate(source.take(4))
    engine.stream_generate(source.take(3))
    assert np_calls == []
    engine.stream_generate(source.take(5))  # 4 + 3 + the first 3 of these 5
    assert np_calls == [("concatenate", list, [4, 3, 3], {})]
    engine.stream_generate(source.take(1), is_final=True)  # tail: 2 + 1
    assert np_calls[1:] == [("concatenate", list, [2, 1], {})]


def test_buffered_chunk_is_the_normalised_array_itself(small, probe):
    engine = small()
    chunk = np.arange(4, dtype=np.float32)
    engine.stream_generate(chunk)
    assert engine.audio_buffer[0] is chunk
    assert probe.of("normalize_audio") == [("normalize_audio", chunk, np.float32)]


def test_chunk_is_normalised_before_buffering(small, probe):
    engine = small()
    normalised = np.ones(6, dtype=np.float32)
    probe.hooks["normalize_audio"] = lambda audio, *, target_dtype: normalised
    engine.stream_generate([1, 2])
    assert engine.audio_buffer[0] is normalised and engine._buffer_total == 6


# --------------------------------------------------------------- stream calls


@pytest.mark.parametrize("state", ["missing", "None", "set"])
def test_lazy_load_comes_first_even_for_an_empty_chunk(small, probe, state):
    engine = small()
    if state == "None":
        engine._funasr_model = None
    elif state == "set":
        engine._funasr_model = object()
    probe.reset()
    engine.stream_generate(np.zeros(0, np.float32))
    names = [e[0] for e in probe.events if e[0] != "log"]
    assert names == (["load"] if state != "set" else []) + ["normalize_audio"]
    engine.stream_generate(np.zeros(3, np.float32))
    assert [e[0] for e in probe.events].count("load") == (1 if state != "set" else 0)


def test_lazy_load_goes_through_the_instance_load(small, probe):
    engine = small()
    engine.load = lambda: probe.record("instance load")
    engine.stream_generate(np.zeros(3, np.float32))
    engine.stream_generate(np.zeros(3, np.float32))
    # load() here does not set _funasr_model, so each call asks again.
    assert [e[0] for e in probe.events if "load" in e[0]] == ["instance load", "instance load"]


class CountingLanguage:
    """An engine `language` attribute that counts its reads."""

    reads = 0

    @property
    def language(self):
        type(self).reads += 1
        return self._language

    @language.setter
    def language(self, value):
        self._language = value


@pytest.mark.parametrize("given, used, reads", [("", "en", 1), ("fr", "fr", 0), (None, "zh", 0)])
def test_language_is_chosen_once_per_call(S, mod, monkeypatch, probe, given, used, reads):
    class L(CountingLanguage, S):
        reads = 0

    monkeypatch.setattr(mod, "SAMPLE_RATE", 10)
    engine = L(streaming_segment_sec=1.0, language="en")
    L.reads = 0
    args = () if given is None else (given,)
    engine.stream_generate(np.zeros(25, np.float32), True, *args)
    assert [e[2] for e in probe.of("transcribe")] == [used] * 3
    assert L.reads == reads


def test_empty_language_reads_the_attribute_even_without_a_cut(small):
    engine = small()
    del engine.language
    with pytest.raises(AttributeError):
        engine.stream_generate(np.zeros(3, np.float32), language="")
    # The chunk was buffered before the language was chosen.
    assert engine._buffer_total == 3


def test_output_timestamp_is_false_by_keyword(small, probe):
    engine = small()
    engine.stream_generate(np.zeros(12, np.float32), is_final=True)
    assert [e[3] for e in probe.of("transcribe")] == [False, False]


class IteratedRecords(list):
    """A list subclass whose iteration gives other items than it holds."""

    def __iter__(self):
        return iter([{"from": "iteration"}])


@pytest.mark.parametrize(
    "returned, records",
    [
        ([], []),
        ([{"a": 1}, {"b": 2}], [{"a": 1}, {"b": 2}, {"a": 1}, {"b": 2}]),
        (({"t": 1},), [{"t": 1}, {"t": 1}]),  # anything iterable extends the results
        # A list subclass is taken through its own iteration, as extend takes it.
        (IteratedRecords([{"held": 1}]), [{"from": "iteration"}, {"from": "iteration"}]),
    ],
    ids=["empty", "list", "tuple", "list subclass"],
)
def test_results_extend_with_what_the_toolkit_returns(small, probe, returned, records):
    engine = small()
    engine._transcribe_with_funasr = lambda audio, language, output_timestamp: returned
    assert engine.stream_generate(np.zeros(15, np.float32), is_final=True) == records


def test_results_are_a_new_list_each_call(small):
    engine = small()
    first = engine.stream_generate(np.zeros(3, np.float32))
    second = engine.stream_generate(np.zeros(3, np.float32))
    assert first == [] and second == [] and first is not second


@pytest.mark.parametrize("segment, sent", [(2, [2]), (0, [])])
def test_subclass_extract_segment_is_used(small, probe, segment, sent):
    engine = small()

    def extract(n):
        probe.record("extract", n)
        # A generator is unpacked like any iterable of two.
        return iter((np.ones(segment, np.float32), []))

    engine._extract_segment = extract
    engine.stream_generate(np.zeros(10, np.float32))
    assert probe.of("extract") == [("extract", 10)]
    # An empty segment never reaches the toolkit.
    assert lengths(transcribed(probe)) == sent
    assert engine.audio_buffer == [] and engine._buffer_total == 0


def test_segment_length_is_reread_on_every_pass(small, probe):
    engine = small()

    def extract(n):
        probe.record("extract", n)
        engine.streaming_segment_samples = 4  # takes effect on the next pass
        return type(engine)._extract_segment(engine, n)

    engine._extract_segment = extract
    engine.stream_generate(np.zeros(20, np.float32))
    assert probe.of("extract") == [("extract", 10), ("extract", 4), ("extract", 4)]
    assert lengths(engine.audio_buffer) == [2]
    assert_consistent(engine)


@pytest.mark.parametrize("length, shown", [(0, "0"), (-3, "-3"), (0.5, "0.5")])
def test_segment_length_set_later_to_nothing_is_refused_not_looped(small, probe, length, shown):
    # Construction refuses such a length; a host that writes one afterwards
    # gets an error from the cut instead of a call that never returns.
    engine = small()
    engine.stream_generate(np.zeros(4, np.float32))
    engine.streaming_segment_samples = length
    with pytest.raises(ValueError) as err:
        engine.stream_generate(np.zeros(3, np.float32))
    assert str(err.value) == f"streaming_segment_samples must be positive, got {shown}"
    assert lengths(engine.audio_buffer) == [4, 3] and engine._buffer_total == 7
    assert transcribed(probe) == []


def test_buffer_total_is_recounted_after_a_cut(small):
    engine = small()
    engine.stream_generate(np.zeros(4, np.float32))
    engine._buffer_total = 9  # drifted: a host replaced something
    engine.stream_generate(np.zeros(3, np.float32))  # 12 >= 10: cut, then recount
    # The cut found only 7 samples; the recount says what is really left.
    assert engine.audio_buffer == [] and engine._buffer_total == 0


@pytest.mark.parametrize(
    "returned, exc, text",
    [
        ((1, 2, 3), ValueError, "too many values to unpack (expected 2)"),
        ([np.zeros(1)], ValueError, "not enough values to unpack (expected 2, got 1)"),
        (5, TypeError, "cannot unpack non-iterable int object"),
        (None, TypeError, "cannot unpack non-iterable NoneType object"),
    ],
)
def test_extract_segment_result_is_unpacked_as_a_pair(small, returned, exc, text):
    engine = small()
    engine._extract_segment = lambda n: returned
    with pytest.raises(exc) as info:
        engine.stream_generate(np.zeros(10, np.float32))
    assert str(info.value) == text
    assert engine._buffer_total == 10 and lengths(engine.audio_buffer) == [10]


def test_transcribe_bypasses_the_buffer(small, probe):
    engine = small()
    engine.stream_generate(np.zeros(7, np.float32))
    buffer, total = engine.audio_buffer, engine._buffer_total
    audio = object()  # passed on as received: no normalisation, no test
    engine._transcribe_with_funasr = lambda a, language, output_timestamp: [(a, language, output_timestamp)]
    assert engine.transcribe(audio, "en", output_timestamp=True, x=1) == [(audio, "en", False)]
    assert engine.transcribe(audio, "") == [(audio, "zh", False)]
    assert engine.audio_buffer is buffer and lengths(buffer) == [7] and engine._buffer_total is total
    assert probe.of("normalize_audio")[1:] == []


def test_reset_drops_buffered_audio_without_transcribing(small, probe):
    engine = small()
    engine.stream_generate(np.zeros(7, np.float32))
    model = engine._funasr_model
    old = engine.audio_buffer
    assert engine.reset() is None
    assert engine.audio_buffer == [] and engine.audio_buffer is not old and engine._buffer_total == 0
    assert engine._funasr_model is model and probe.of("transcribe") == []
    assert lengths(old) == [7]  # the dropped list itself is left alone
    engine.stream_generate(np.zeros(3, np.float32), is_final=True)
    assert lengths(transcribed(probe)) == [3]


# --------------------------------------------------------------- debug line


@pytest.fixture
def clock(mod, monkeypatch):
    """time rebound to a clock that moves only when told to."""
    state = types.SimpleNamespace(now=0.0, reads=0)

    def time():
        state.reads += 1
        return state.now

    monkeypatch.setattr(mod, "time", types.SimpleNamespace(time=time))
    return state


@pytest.mark.parametrize(
    "buffered, n, seconds, returned, line",
    [
        (0, 3, 0.0, [], None),  # nothing cut: no line
        (0, 10, 0.0005, [], None),  # fast and empty: no line
        (0, 10, 0.001, [], None),  # exactly 1 ms is not more than 1 ms
        (0, 10, 0.0026, [], "time=3ms, chunk=10, results=0"),
        (0, 10, 1.5, [], "time=1500ms, chunk=10, results=0"),
        (0, 10, 0.0, [{"x": 1}], "time=0ms, chunk=10, results=1"),
        (10, 0, 0.0, [{"x": 1}, {"y": 2}], "time=0ms, chunk=0, results=2"),
    ],
)
def test_debug_line(small, probe, clock, buffered, n, seconds, returned, line):
    engine = small()
    engine._funasr_model = "m"
    if buffered:
        engine.audio_buffer = [np.zeros(buffered, np.float32)]
        engine._buffer_total = buffered

    def transcribe(audio, language, output_timestamp):
        clock.now += seconds
        return returned

    engine._transcribe_with_funasr = transcribe
    engine.stream_generate(np.zeros(n, np.float32))
    logs = [e[1:] for e in probe.of("log")]
    assert logs == ([] if line is None else [("debug", "Zorvan3ASR17BStreamASR stream_generate " + line)])


def clock_pairs():
    """(start, end) float readings whose millisecond difference covers what
    the formatting must get right: exact halves (ties go to the even
    integer), values just off them, zero and negative zero, a clock that goes
    backwards, huge, infinite and NaN differences, and a spread of ordinary
    ones."""
    import random

    rng = random.Random(7)
    pairs = []
    for k in range(60):
        d = (k + 0.5) / 1000
        if d * 1000 == k + 0.5:
            pairs.append((0.0, d))
        pairs.append((0.0, math.nextafter(d, 0.0)))
        pairs.append((0.0, math.nextafter(d, 1.0)))
    pairs += [(1.0, 1.0), (5.0, 4.9997), (0.0, -0.0), (-0.0, 0.0), (0.0, 1e300), (0.0, 1e12),
              (0.0, float("inf")), (float("inf"), 0.0), (0.0, float("nan")), (0.0, 2.0**53 / 1000)]
    pairs += [(rng.uniform(0, 2e9), rng.uniform(0, 2e9)) for _ in range(200)]
    pairs += [(t, t + rng.expovariate(100.0)) for t in (rng.uniform(0, 2e9) for _ in range(200))]
    return pairs


def test_debug_line_time_reads_as_format_writes_it(small, probe, mod, monkeypatch):
    pairs = clock_pairs()
    readings = iter([t for pair in pairs for t in pair])
    monkeypatch.setattr(mod, "time", types.SimpleNamespace(time=lambda: next(readings)))
    engine = small()
    engine._funasr_model = "m"
    engine._transcribe_with_funasr = lambda audio, language, output_timestamp: [{}]
    for _ in pairs:
        engine.stream_generate(np.zeros(10, np.float32))
    got = [e[2] for e in probe.of("log")]
    want = [
        f"Zorvan3ASR17BStreamASR stream_generate time={format((end - start) * 1000, '.0f')}ms, "
        "chunk=10, results=1"
        for start, end in pairs
    ]
    assert got == want


def test_elapsed_time_excludes_load_and_normalisation(small, probe, clock):
    engine = small()

    def slow_normalise(audio, *, target_dtype):
        clock.now += 5.0
        return audio

    probe.hooks["normalize_audio"] = slow_normalise
    engine._load_funasr_model = lambda: setattr(clock, "now", clock.now + 5.0)
    engine.stream_generate(np.zeros(10, np.float32))
    assert [e[2] for e in probe.of("log")] == [
        "Zorvan3ASR17BStreamASR stream_generate time=0ms, chunk=10, results=1"
    ]
    assert clock.reads == 2


def test_elapsed_time_uses_python_arithmetic(small, probe, mod, monkeypatch):
    # Integer clock readings stay integers: (3 - 2) * 1000 formats as 1000.
    readings = iter([2, 3])
    monkeypatch.setattr(mod, "time", types.SimpleNamespace(time=lambda: next(readings)))
    small().stream_generate(np.zeros(1, np.float32))
    assert [e[2] for e in probe.of("log")] == [
        "Zorvan3ASR17BStreamASR stream_generate time=1000ms, chunk=1, results=0"
    ]


class Elapsed:
    """A reading of a clock of the host's own: differences and products stay
    Elapsed, and the time shows as whatever text it was given."""

    def __init__(self, shown):
        self.shown = shown

    def __sub__(self, other):
        return self

    def __mul__(self, other):
        return self

    def __gt__(self, other):
        return True

    def __format__(self, fmt):
        assert fmt == ".0f"
        return self.shown


@pytest.mark.parametrize("shown", ["1\x002", "\ud800", "7 ms\u00b7", ""])
def test_debug_line_is_the_texts_joined(small, probe, mod, monkeypatch, shown):
    # The line is the concatenation of str objects, whatever they hold: a NUL
    # does not end it and a lone surrogate is kept as it is.
    monkeypatch.setattr(mod, "time", types.SimpleNamespace(time=lambda: Elapsed(shown)))
    small().stream_generate(np.zeros(3, np.float32))
    assert [e[2] for e in probe.of("log")] == [
        "Zorvan3ASR17BStreamASR stream_generate time=" + shown + "ms, chunk=3, results=0"
    ]


def test_debug_line_goes_to_the_current_logger(small, mod, monkeypatch, clock):
    # The clock is still: on a busy machine the call may take a millisecond.
    lines = []
    monkeypatch.setattr(mod, "logger", types.SimpleNamespace(debug=lines.append))
    small().stream_generate(np.zeros(10, np.float32))
    assert lines == ["Zorvan3ASR17BStreamASR stream_generate time=0ms, chunk=10, results=1"]


def test_logger_failure_propagates_after_the_buffer_is_settled(small, mod, monkeypatch):
    def debug(text):
        raise RuntimeError("log down")

    monkeypatch.setattr(mod, "logger", types.SimpleNamespace(debug=debug))
    engine = small()
    with pytest.raises(RuntimeError, match="^log down$"):
        engine.stream_generate(np.zeros(13, np.float32))
    assert lengths(engine.audio_buffer) == [3] and engine._buffer_total == 3


# ------------------------------------------------------------ what failures leave


def failing_after(count, probe):
    """A toolkit call that succeeds `count` times, then raises."""
    calls = []

    def transcribe(audio, language, output_timestamp):
        calls.append(audio)
        probe.record("transcribe", audio, language, output_timestamp)
        if len(calls) > count:
            raise RuntimeError("toolkit down")
        return [{"n": len(audio)}]

    return transcribe


def test_load_failure_leaves_the_buffer_unchanged(small, probe):
    engine = small()
    engine._funasr_model = "m"
    engine.stream_generate(np.zeros(4, np.float32))
    engine._funasr_model = None

    def broken():
        raise OSError("no weights")

    engine._load_funasr_model = broken
    with pytest.raises(OSError):
        engine.stream_generate(np.zeros(8, np.float32))
    assert lengths(engine.audio_buffer) == [4] and engine._buffer_total == 4
    assert len(probe.of("normalize_audio")) == 1


def test_normalisation_failure_leaves_the_buffer_unchanged(small, probe):
    engine = small()
    engine.stream_generate(np.zeros(4, np.float32))

    def broken(audio, *, target_dtype):
        raise ValueError("bad audio")

    probe.hooks["normalize_audio"] = broken
    with pytest.raises(ValueError, match="^bad audio$"):
        engine.stream_generate(np.zeros(8, np.float32))
    assert lengths(engine.audio_buffer) == [4] and engine._buffer_total == 4


def test_toolkit_failure_in_the_loop_drops_the_cut_segments(small, probe):
    engine = small()
    engine._transcribe_with_funasr = failing_after(1, probe)
    source = Source()
    with pytest.raises(RuntimeError, match="^toolkit down$"):
        engine.stream_generate(source.take(35), is_final=True)
    # Two segments were cut; the second failed. Its audio is gone with the
    # first one's records, the rest stays buffered and counted.
    assert lengths(transcribed(probe)) == [10, 10]
    assert lengths(engine.audio_buffer) == [15] and engine._buffer_total == 15
    engine._transcribe_with_funasr = lambda a, language, output_timestamp: [float(a[0])]
    assert engine.stream_generate(source.take(0), is_final=True) == [20.0, 30.0]
    assert engine.audio_buffer == [] and engine._buffer_total == 0


def test_toolkit_failure_on_the_tail_leaves_an_empty_buffer(small, probe):
    engine = small()
    engine._transcribe_with_funasr = failing_after(1, probe)
    with pytest.raises(RuntimeError):
        engine.stream_generate(np.zeros(14, np.float32), is_final=True)
    assert lengths(transcribed(probe)) == [10, 4]
    assert engine.audio_buffer == [] and engine._buffer_total == 0


def test_none_from_the_toolkit_raises_after_the_cut(small):
    engine = small()
    engine._transcribe_with_funasr = lambda a, language, output_timestamp: None
    with pytest.raises(TypeError, match=r"^'NoneType' object is not iterable$"):
        engine.stream_generate(np.zeros(12, np.float32))
    assert lengths(engine.audio_buffer) == [2] and engine._buffer_total == 2


def test_engine_stays_usable_after_failures(small, probe):
    engine = small()
    engine._transcribe_with_funasr = failing_after(0, probe)
    with pytest.raises(RuntimeError):
        engine.stream_generate(np.zeros(10, np.float32))
    del engine._transcribe_with_funasr
    engine.stream_generate(np.zeros(10, np.float32))
    assert lengths(transcribed(probe)) == [10, 10]
    assert_consistent(engine)


# ------------------------------------------ the order the engine does its work in


def test_the_count_is_read_after_the_append(S, mod, monkeypatch):
    # A two-chunk ring: appending to a full ring drops its oldest chunk and
    # takes that chunk's length off the count itself. The engine adds the new
    # chunk's length to the count as the append left it.
    monkeypatch.setattr(mod, "SAMPLE_RATE", 16000)
    engine = S(streaming_segment_sec=1.0)

    class Ring(list):
        def append(self, chunk):
            if len(self) == 2:
                engine._buffer_total -= len(self.pop(0))
            list.append(self, chunk)

    engine.audio_buffer = Ring()
    got = [engine.stream_generate(np.zeros(6000, np.float32)) for _ in range(3)]
    assert got == [[], [], []]
    assert lengths(engine.audio_buffer) == [6000, 6000] and engine._buffer_total == 12000


def test_the_count_after_a_cut_is_of_what_the_attribute_holds(small, probe):
    # A host that trims the buffer when the cut's rest is stored again by
    # the caller of _extract_segment: the count is taken of the stored list
    # as it then is, and no segment is cut of what was trimmed.
    engine = small()

    class Trimming(type(engine)):
        def __setattr__(self, name, value):
            again = name == "audio_buffer" and value and value is self.__dict__.get(name)
            object.__setattr__(self, name, value)
            if again:
                value[0] = value[0][:3]

    engine.__class__ = Trimming
    assert [r["n"] for r in engine.stream_generate(np.zeros(25, np.float32))] == [10]
    assert lengths(engine.audio_buffer) == [3] and engine._buffer_total == 3
    assert lengths(transcribed(probe)) == [10]


def test_a_segment_that_cannot_be_joined_costs_only_its_audio(small, probe):
    # One bad chunk (2-D where mono is expected) among good ones: the cut
    # that meets it fails to join its pieces, but the rest is stored first,
    # so its audio leaves the buffer and the stream goes on.
    engine = small()
    chunks = iter([np.zeros(6, np.float32), np.zeros((6, 2), np.float32)])
    probe.hooks["normalize_audio"] = lambda audio, *, target_dtype: next(chunks, audio)
    assert engine.stream_generate(None) == []
    outcomes = []
    for chunk in [None, np.zeros(8, np.float32), np.zeros(10, np.float32)]:
        try:
            outcomes.append([r["n"] for r in engine.stream_generate(chunk)])
        except ValueError:
            outcomes.append("ValueError")
    assert outcomes == ["ValueError", "ValueError", [10]]
    assert_consistent(engine)


def test_a_failed_store_of_the_count_is_recovered(small):
    # The chunk is in the buffer when storing its count fails: the count is
    # made afresh from the buffer, and the failure propagates.
    engine = small()
    engine.stream_generate(np.zeros(4, np.float32))

    class Refusing(type(engine)):
        refuse = 1

        def __setattr__(self, name, value):
            if name == "_buffer_total" and type(self).refuse:
                type(self).refuse -= 1
                raise OSError("store refused")
            object.__setattr__(self, name, value)

    engine.__class__ = Refusing
    with pytest.raises(OSError, match="^store refused$"):
        engine.stream_generate(np.zeros(3, np.float32))
    assert lengths(engine.audio_buffer) == [4, 3] and engine._buffer_total == 7


# -------------------------------------------------------------- _extract_segment


@pytest.mark.parametrize(
    "buffered, n, segment, remaining, joined",
    [
        ([], 10, 0, [], False),
        ([3, 4], 10, 7, [], True),  # fewer than n: all of it, buffer emptied
        ([3, 7], 10, 10, [], True),  # exactly n in whole chunks
        ([10, 5], 10, 10, [5], False),  # one whole chunk: the chunk itself
        ([25], 10, 10, [15], False),  # one piece: a view
        ([4, 9, 2], 10, 10, [3, 2], True),
        ([4, 6, 5], 10, 10, [5], True),
    ],
)
def test_extract_segment(small, np_calls, buffered, n, segment, remaining, joined):
    engine = small()
    source = Source()
    chunks = [source.take(k) for k in buffered]
    engine.audio_buffer = list(chunks)
    engine._buffer_total = "untouched"
    result = engine._extract_segment(n)
    assert type(result) is tuple and len(result) == 2
    seg, rest = result
    assert rest is engine.audio_buffer and type(rest) is list
    assert lengths(rest) == remaining
    assert seg.dtype == np.float32 and len(seg) == segment
    np.testing.assert_array_equal(seg, np.arange(segment, dtype=np.float32))
    if rest:
        np.testing.assert_array_equal(np.concatenate(rest), np.arange(segment, sum(buffered), dtype=np.float32))
        # Whole chunks after the cut are carried over as they are.
        assert rest[-1] is chunks[-1] or rest[-1].base is chunks[-1]
    assert engine._buffer_total == "untouched"
    assert [c[0] for c in np_calls] == (["concatenate"] if joined else []) + (["zeros"] if not buffered else [])
    if not buffered:
        assert np_calls == [("zeros", (0,), {"dtype": np.float32})]
    if buffered and not joined:
        assert seg is chunks[0] or seg.base is chunks[0]


def test_extract_segment_slices_the_buffer_it_walks(small):
    # The chunks after the cut are the buffer's own slice, as for any list:
    # a list subclass is asked for it, and a deque, which cannot be sliced,
    # refuses as it would in Python.
    from collections import deque

    asked = []

    class Sliced(list):
        def __getitem__(self, key):
            asked.append(key)
            return list.__getitem__(self, key)

    engine = small()
    chunks = [np.arange(4, dtype=np.float32), np.arange(4, 12, dtype=np.float32)]
    engine.audio_buffer = Sliced(chunks)
    seg, rest = engine._extract_segment(10)
    np.testing.assert_array_equal(seg, np.arange(10, dtype=np.float32))
    assert type(rest) is list and lengths(rest) == [2] and rest is engine.audio_buffer
    assert asked == [slice(2, None, None)]

    engine.audio_buffer = deque(chunks)
    with pytest.raises(TypeError, match=r"^sequence index must be integer, not 'slice'$"):
        engine._extract_segment(10)


# ------------------------------------------------ the buffer the attribute holds


def rebinding_join(monkeypatch, mod, act):
    """np rebound to a proxy whose lookup of concatenate calls `act` first."""

    class Numpy:
        def __getattr__(self, name):
            return getattr(np, name)

        @property
        def concatenate(self):
            act()
            return np.concatenate

    monkeypatch.setattr(mod, "np", Numpy())


def _rebinding_buffer(engine, how, src, monkeypatch, mod):
    """A one- or two-chunk buffer set on `engine` that changes the attribute
    while the tail is made; returns what the tail must then be."""
    first = src.take(4)
    if how == "truth rebinds":
        other = src.take(3)

        class Buffer(list):
            def __bool__(self):
                engine.audio_buffer = [other]
                return True

        engine.audio_buffer = Buffer([first])
        return other
    if how == "length cuts":
        # Its truth test is its length: one sample goes, the rest is stored.
        class Buffer(list):
            def __len__(self):
                engine._extract_segment(1)
                return list.__len__(self)

        engine.audio_buffer = Buffer([first])
        return first[1:]
    # The lookup of np.concatenate rebinds the buffer before its argument is read.
    other = [src.take(2), src.take(2)]
    rebinding_join(monkeypatch, mod, lambda: setattr(engine, "audio_buffer", other))
    engine.audio_buffer = [first, src.take(4)]
    return np.concatenate(other)


@pytest.mark.parametrize("how", ["truth rebinds", "length cuts", "join rebinds"])
def test_tail_is_made_from_the_buffer_the_attribute_holds(small, probe, monkeypatch, mod, how):
    # Each sample once: what code run by the truth test, the count or the
    # join's lookup left in the attribute is the tail, never the list read
    # before it.
    engine = small()
    tail = _rebinding_buffer(engine, how, Source(), monkeypatch, mod)
    engine._buffer_total = 4
    assert engine.stream_generate(np.zeros(0, np.float32), is_final=True)
    [sent] = transcribed(probe)
    np.testing.assert_array_equal(sent, tail)
    assert engine.audio_buffer == [] and engine._buffer_total == 0


@pytest.mark.parametrize("where", ["truth test", "join lookup"])
def test_tail_fails_as_its_next_read_once_the_buffer_is_removed(small, probe, monkeypatch, mod, where):
    engine = small()
    chunks = [np.arange(3, dtype=np.float32), np.arange(3, 5, dtype=np.float32)]
    if where == "truth test":
        class Buffer(list):
            def __bool__(self):
                del engine.audio_buffer
                return True

        engine.audio_buffer = Buffer(chunks)
    else:
        rebinding_join(monkeypatch, mod, lambda: delattr(engine, "audio_buffer"))
        engine.audio_buffer = chunks
    engine._buffer_total = 5
    with pytest.raises(AttributeError) as caught:
        engine.stream_generate(np.zeros(0, np.float32), is_final=True)
    assert str(caught.value) == interpreter_message(lambda: engine.audio_buffer)
    assert transcribed(probe) == []


@pytest.mark.parametrize("n", [6, 8], ids=["split", "whole"])
def test_new_buffer_is_cut_from_the_attribute_not_the_walked_list(small, n):
    # The walk goes on over the list it started with; the chunks kept are
    # taken from whatever the attribute holds once it ends, as
    # `self.audio_buffer[i:]` takes them.
    engine = small()

    class Buffer(list):
        def __iter__(self):
            engine.audio_buffer = 0
            return list.__iter__(self)

    engine.audio_buffer = Buffer([np.arange(8, dtype=np.float32)])
    stored = 0
    text = interpreter_message(lambda: stored[1:])
    with pytest.raises(TypeError) as caught:
        engine._extract_segment(n)
    assert str(caught.value) == text


def test_extract_segment_returns_what_the_attribute_holds_after_the_join(small, probe, monkeypatch, mod):
    engine = small()
    src = Source()
    buffered = [src.take(5), src.take(5)]
    replacement = [src.take(3)]
    rebinding_join(monkeypatch, mod, lambda: setattr(engine, "audio_buffer", replacement))
    engine.audio_buffer = buffered
    engine._buffer_total = 10
    assert engine.stream_generate(np.zeros(0, np.float32)) == [{"n": 10, "first": 0.0}]
    # The replacement is kept, and counted: its samples are still to come.
    assert engine.audio_buffer is replacement and engine._buffer_total == 3

    engine.audio_buffer = [src.take(6), src.take(6)]
    segment, rest = engine._extract_segment(10)
    assert rest is replacement is engine.audio_buffer
    np.testing.assert_array_equal(segment, np.arange(13, 23, dtype=np.float32))


def test_extract_segment_is_found_before_its_argument_is_read(small):
    engine = small()
    reads = []

    class Watched(type(engine)):
        def __getattribute__(self, name):
            if name in ("_extract_segment", "streaming_segment_samples"):
                reads.append(name)
            return super().__getattribute__(name)

    engine.__class__ = Watched
    engine.stream_generate(np.zeros(10, np.float32))
    # The loop test, the cut (callee first), the next loop test.
    assert reads == ["streaming_segment_samples", "_extract_segment",
                     "streaming_segment_samples", "streaming_segment_samples"]


# ------------------------------------------------------------ odd host objects


def test_odd_buffer_objects_do_not_crash(run_py, assert_clean):
    # Run apart: a reference slip here would take the interpreter down.
    code = textwrap.dedent(
        """
        import gc
        from collections import deque
        import numpy as np
        import models.zorvan3_asr_17b as mod

        mod.SAMPLE_RATE = 10

        class S(mod.Zorvan3ASR17BStreamASR):
            def _load_funasr_model(self):
                self._funasr_model = "m"
            def _transcribe_with_funasr(self, audio, language, output_timestamp=None):
                return [len(audio)]

        # A deque buffer and a float count: appended and compared; the cut
        # cannot slice a deque, and the count is made afresh from it.
        e = S(streaming_segment_sec=1.0)
        e.audio_buffer = deque()
        e._buffer_total = 0.0
        assert e.stream_generate(np.zeros(4, np.float32)) == []
        assert e._buffer_total == 4.0 and type(e.audio_buffer) is deque
        try:
            e.stream_generate(np.zeros(8, np.float32))
        except TypeError as exc:
            assert str(exc) == "sequence index must be integer, not 'slice'"
        else:
            raise AssertionError("a deque was sliced")
        assert type(e.audio_buffer) is deque and e._buffer_total == 12

        # A tuple buffer cannot be appended to, as in Python.
        e.audio_buffer = ()
        try:
            e.stream_generate(np.zeros(3, np.float32))
        except AttributeError as exc:
            assert "append" in str(exc)
        else:
            raise AssertionError("tuple buffer accepted")

        # Chunks whose len() rebinds the buffer and drops every other
        # reference to the chunks while the walk is under way.
        class Sneaky:
            def __init__(self, engine, n):
                self.engine, self.n = engine, n
            def __len__(self):
                self.engine.audio_buffer = []
                gc.collect()
                return self.n
            def __getitem__(self, key):
                return np.zeros(self.n, np.float32)[key]
            def __array__(self, dtype=None, copy=None):
                return np.zeros(self.n, np.float32)

        e = S(streaming_segment_sec=1.0)
        e.audio_buffer = [Sneaky(e, 6), Sneaky(e, 7)]
        seg, rest = e._extract_segment(10)
        assert len(seg) == 10 and len(rest) == 1 and len(rest[0]) == 3
        del seg, rest
        gc.collect()

        # A segment whose only owner is the pair returned by the override.
        e = S(streaming_segment_sec=1.0)
        e._extract_segment = lambda n: (np.zeros(n, np.float32), [])
        e.audio_buffer = [np.zeros(10, np.float32)]
        e._buffer_total = 10
        assert e.stream_generate(np.zeros(0, np.float32)) == [10]

        # A buffer that is not a sized sequence at the tail.
        class Odd(list):
            pass
        e = S(streaming_segment_sec=1.0)
        e.audio_buffer = Odd([np.zeros(3, np.float32)])
        e._buffer_total = 3
        assert e.stream_generate(np.zeros(2, np.float32), is_final=True) == [5]
        gc.collect()
        print("ok")
        """
    )
    proc = assert_clean(run_py(code))
    assert proc.stdout.strip() == "ok"


def test_no_reference_is_kept_to_chunks_segments_or_results(small, probe):
    import gc
    import weakref

    engine = small()
    engine._funasr_model = "m"
    seen = []

    class Record(dict):
        pass

    def transcribe(audio, language, output_timestamp):
        seen.append(weakref.ref(audio))
        record = Record(n=len(audio))
        seen.append(weakref.ref(record))
        return [record]

    engine._transcribe_with_funasr = transcribe
    chunks = [np.zeros(n, np.float32) for n in (4, 9, 25, 3)]
    refs = [weakref.ref(c) for c in chunks]
    for i, chunk in enumerate(chunks):
        engine.stream_generate(chunk, is_final=i == len(chunks) - 1)
    engine.stream_generate(np.zeros(0, np.float32))
    engine._extract_segment(10)
    del chunk, chunks
    probe.events.clear()
    gc.collect()
    assert len(seen) == 10
    assert [r() for r in refs + seen] == [None] * (len(refs) + len(seen))


# -------------------------------------------------------------------- cost


def test_per_chunk_cost_is_constant_over_a_long_stream(S, probe):
    """Ten minutes in 20 ms chunks: every sample transcribed once, and the
    last tenth of the stream costs what the first tenth did."""

    class Counted(np.ndarray):
        lens = 0

        def __len__(self):
            Counted.lens += 1
            return super().__len__()

    chunk_samples = 320
    calls = 30000
    chunk = np.zeros(chunk_samples, np.float32).view(Counted)
    probe.hooks["normalize_audio"] = lambda audio, *, target_dtype: audio
    segments = []

    class Engine(S):
        def _transcribe_with_funasr(self, audio, language, *, output_timestamp):
            segments.append(len(audio))
            return []

    engine = Engine()
    engine._funasr_model = "m"
    per_call = []  # (len() calls, toolkit calls, chunks buffered afterwards)
    for _ in range(calls):
        lens, done = Counted.lens, len(segments)
        engine.stream_generate(chunk)
        per_call.append((Counted.lens - lens, len(segments) - done, len(engine.audio_buffer)))
        probe.events.clear()
    engine.stream_generate(chunk[:0], is_final=True)

    assert sum(segments) == calls * chunk_samples
    assert segments == [48000] * (calls * chunk_samples // 48000)
    tenth = calls // 10
    first, last = per_call[:tenth], per_call[-tenth:]
    assert [sum(c[i] for c in first) for i in range(3)] == [sum(c[i] for c in last) for i in range(3)]
    assert max(c[2] for c in per_call) < 48000 // chunk_samples + 1


# ---------------------------------------------------- through the stand-in toolkit


def test_typical_stream_through_the_toolkit(mod, probe, fresh_cache, clock):
    # The clock is still, so that only the calls that return records write
    # a debug line, however busy the machine.
    probe.hooks["generate"] = lambda model, **kw: [{"text": str(len(kw["input"])), "language": kw["language"]}]
    engine = mod.Zorvan3ASR17BStreamASR(language="en")
    source = Source()
    assert engine.stream_generate(source.take(16000)) == []
    assert len(probe.of("AutoModel")) == 1 and engine._funasr_model is not None
    assert engine.stream_generate(source.take(16000)) == []
    (record,) = engine.stream_generate(source.take(16000))
    assert (record["text"], record["language"]) == ("48000", "zh")
    assert engine.audio_buffer == [] and engine._buffer_total == 0
    assert engine.stream_generate(source.take(5000), is_final=True, language="")[0]["text"] == "5000"
    assert [dict(e[2])["language"] for e in probe.of("generate")] == ["zh", "en"]
    inputs = [dict(e[2])["input"] for e in probe.of("generate")]
    np.testing.assert_array_equal(np.concatenate(inputs), np.arange(53000, dtype=np.float32))
    assert len(probe.of("AutoModel")) == 1
    debug = [e[2] for e in probe.of("log") if e[1] == "debug"]
    assert [d.split("ms, ")[1] for d in debug] == ["chunk=16000, results=1", "chunk=5000, results=1"]


def test_first_empty_chunk_loads_through_the_toolkit(mod, probe, fresh_cache):
    engine = mod.Zorvan3ASR17BStreamASR()
    assert engine.stream_generate(np.zeros(0, np.int16), is_final=True) == []
    assert len(probe.of("AutoModel")) == 1 and probe.of("generate") == []
    assert engine._is_loaded is True


def test_integer_chunks_are_normalised_before_buffering(mod, probe, fresh_cache):
    engine = mod.Zorvan3ASR17BStreamASR()
    engine.stream_generate(np.full(4, 16384, np.int16))
    (chunk,) = engine.audio_buffer
    assert chunk.dtype == np.float32
    np.testing.assert_array_equal(chunk, np.full(4, 0.5, np.float32))
