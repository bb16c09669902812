"""Shortcuts the module takes on its hot paths must give what the general
path gives: sentence dicts read in one pass, remembered refusal texts and
number texts, special methods called without binding them."""

import threading

import numpy as np
import pytest


@pytest.fixture
def convert(mod):
    return mod._Zorvan3ASR17BMixin._convert_funasr_results


def runtime(text):
    """An equal str that is not the interned literal."""
    return "".join(list(text))


SENTENCE = {"text": "a", "start": 1, "end": 2, "spk": 3, "timestamp": [[1, 2]]}


@pytest.mark.parametrize(
    "make",
    [
        lambda d: dict(d),
        lambda d: {runtime(k): v for k, v in d.items()},
        lambda d: {**d, 7: "not a str key"},
        lambda d: {(runtime(k) if k == "start" else k): v for k, v in d.items()},
    ],
    ids=["interned keys", "runtime keys", "with a non-str key", "one runtime key"],
)
@pytest.mark.parametrize(
    "sentence",
    [SENTENCE, {"text": "", "sentence": "b"}, {"sentence": "c", "spk": 0}, {}],
    ids=["full", "falls back to sentence", "no text", "empty"],
)
def test_sentence_keys_are_found_however_they_were_made(convert, make, sentence):
    want = convert([{"sentence_info": [dict(sentence)]}])
    got = convert([{"sentence_info": [make(sentence)]}])
    assert got == want
    assert [list(e) for e in got[0]["sentence_info"]] == [list(e) for e in want[0]["sentence_info"]]


def test_keys_are_read_after_a_text_truth_test_that_runs_code(convert):
    # The text is tested before the other keys are read, so what its
    # __bool__ changes in the sentence is what the entry shows.
    sentence = {}

    class Text(str):
        def __bool__(self):
            del sentence["start"]
            sentence["spk"] = 9
            return True

    sentence.update({"text": Text("t"), "start": 5, "spk": 1})
    entry = convert([{"sentence_info": [sentence]}])[0]["sentence_info"][0]
    assert (entry["start"], entry["spk"]) == (0, 9)
    assert entry["text"] is entry["sentence"] is sentence["text"]


def refusal(call):
    with pytest.raises(TypeError) as err:
        call()
    return str(err.value)


def test_refusal_texts_follow_the_type_of_each_call(mod):
    eng = mod.Zorvan3ASR17BOfflineASR()
    audio = np.zeros(4, np.float32)
    text = "Argument 'language' has incorrect type (expected str, got {})"
    for value, name in [(None, "NoneType"), (5, "int"), (None, "NoneType"), (b"x", "bytes")]:
        assert refusal(lambda: eng.transcribe(audio, value)) == text.format(name)

    # A type gone and another made in its place (maybe at the same address).
    first = type("First", (), {})
    assert refusal(lambda: eng.transcribe(audio, first())) == text.format("First")
    del first
    second = type("Second", (), {})
    assert refusal(lambda: eng.transcribe(audio, second())) == text.format("Second")

    long_name = type("L" * 250, (), {})
    assert refusal(lambda: eng.transcribe(audio, long_name())) == text.format("L" * 200)


@pytest.mark.parametrize("merge_thr", [0.78, 1, 1.0, True, -0.0, 0.0, 2**70, -(2**63), 1e300, None])
def test_cache_key_numbers_read_as_an_f_string_writes_them(mod, merge_thr):
    cls = mod.Zorvan3ASR17BOfflineASR
    cls.clear_cache_except()
    try:
        for _ in range(2):  # the second time from what was remembered
            cls._get_or_create_funasr_model(
                {"model_name": "m", "merge_thr": merge_thr, "max_new_tokens": 7})
            assert list(cls._funasr_model_cache) == [
                f"m_cpu__cpu__cpu_vad_segment_{merge_thr}__7_16"]
    finally:
        cls.clear_cache_except()


class Recording:
    """A cache lock whose __exit__ comes in the shape given."""

    def __init__(self, log):
        self.log = log

    def __enter__(self):
        self.log.append("enter")
        return self


def lock_with_exit(kind, log):
    def exit_(*args):
        log.append(("exit", len(args), args[-3:]))

    class Callable:
        def __call__(self, *args):
            exit_(*args)

    members = {
        "function": exit_,
        "staticmethod": staticmethod(exit_),
        "callable object": Callable(),
    }
    return type("Lock", (Recording,), {"__exit__": members[kind]})(log)


@pytest.mark.parametrize("kind, nargs", [("function", 4), ("staticmethod", 3), ("callable object", 3)])
def test_cache_lock_exit_is_called_as_a_with_statement_calls_it(mod, kind, nargs):
    log = []
    cls = type("Engine", (mod.Zorvan3ASR17BOfflineASR,), {})
    cls._funasr_cache_lock = lock_with_exit(kind, log)
    cls._funasr_model_cache = {}
    cls._get_or_create_funasr_model({"model_name": "m"})
    assert log == ["enter", ("exit", nargs, (None, None, None))]


def test_the_real_lock_is_released_after_a_hit_and_after_an_error(mod):
    cls = mod.Zorvan3ASR17BOfflineASR
    lock = cls._funasr_cache_lock
    assert isinstance(lock, type(threading.Lock()))
    cls._get_or_create_funasr_model({"model_name": "m"})
    cls._get_or_create_funasr_model({"model_name": "m"})
    assert not lock.locked()
    with pytest.raises(KeyError):
        cls._get_or_create_funasr_model({})
    assert not lock.locked()
    cls.clear_cache_except()
