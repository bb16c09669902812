"""Toolkit results to segment records (_convert_funasr_results): renaming
and defaults, the same value objects passed through, the read order, and
results that misbehave while they are read."""

import copy
import json
import textwrap
import weakref

import pytest

from conftest import interpreter_message


@pytest.fixture
def convert(mod):
    return mod._Zorvan3ASR17BMixin._convert_funasr_results


class Recorded:
    """A toolkit result that is not a dict: every read goes through `get`,
    logged with its arguments."""

    def __init__(self, tag, data, log):
        self.tag, self.data, self.log = tag, data, log

    def get(self, key, *default):
        self.log.append((self.tag, key, default))
        return self.data.get(key, *default)


class GetOverride(dict):
    """A dict subclass whose own `get` changes what is read."""

    def get(self, key, default=None):
        if key == "text":
            return "from get"
        return super().get(key, default)


def test_values_pass_through_as_the_same_objects(convert):
    text, language = "".join(["你", "好"]), "".join(["z", "h"])
    timestamp = [[0, 10], [10, 20]]
    s_text, s_time = "".join(["第", "一"]), [[1, 2]]
    start, end, spk = 1.5, [7], "A"
    sentence = {"text": s_text, "sentence": "ignored", "start": start, "end": end, "spk": spk, "timestamp": s_time}
    result = {"key": "id", "text": text, "language": language, "sentence_info": [sentence], "timestamp": timestamp}
    results = [result]
    snapshot = copy.deepcopy(results)

    out = convert(results)
    assert type(out) is list and out is not results and len(out) == 1
    record = out[0]
    assert type(record) is dict and record is not result
    assert list(record) == ["text", "language", "sentence_info", "timestamp"]
    assert record["text"] is text and record["language"] is language
    assert record["timestamp"] is timestamp
    entries = record["sentence_info"]
    assert type(entries) is list and entries is not result["sentence_info"] and len(entries) == 1
    entry = entries[0]
    assert type(entry) is dict and entry is not sentence
    assert list(entry) == ["sentence", "text", "start", "end", "spk", "timestamp"]
    assert entry["sentence"] is s_text and entry["text"] is s_text
    assert entry["start"] is start and entry["end"] is end and entry["spk"] is spk
    assert entry["timestamp"] is s_time
    # The toolkit results themselves are left as they were.
    assert results == snapshot and results[0] is result and result["sentence_info"][0] is sentence
    # A later change to the toolkit's list shows in the record.
    timestamp.append([20, 30])
    assert record["timestamp"][-1] == [20, 30]


def test_present_none_is_kept_and_defaults_only_for_absent_keys(convert):
    out = convert(
        [
            {"text": None, "language": None, "sentence_info": [{"text": "a", "start": None, "end": None, "spk": None, "timestamp": None}]},
            {"sentence_info": [{"text": None, "sentence": None}]},
        ]
    )
    assert out == [
        {
            "text": None,
            "language": None,
            "sentence_info": [{"sentence": "a", "text": "a", "start": None, "end": None, "spk": None, "timestamp": None}],
        },
        {
            "text": "",
            "language": "",
            "sentence_info": [{"sentence": None, "text": None, "start": 0, "end": 0, "spk": 0, "timestamp": []}],
        },
    ]


def test_each_missing_sentence_timestamp_gets_its_own_list(convert):
    results = [{"sentence_info": [{}, {}]}, {"sentence_info": [{}]}]
    lists = [e["timestamp"] for r in convert(results) for e in r["sentence_info"]]
    lists += [e["timestamp"] for r in convert(results) for e in r["sentence_info"]]
    assert lists == [[]] * 6
    assert all(type(t) is list for t in lists)
    assert len({id(t) for t in lists}) == 6
    lists[0].append(1)
    assert lists[1:] == [[]] * 5


def test_numeric_defaults_are_integers(convert):
    (entry,) = convert([{"sentence_info": [{"text": "x"}]}])[0]["sentence_info"]
    assert [(entry[k], type(entry[k])) for k in ("start", "end", "spk")] == [(0, int)] * 3


CASES = [
    ("empty input", [], []),
    ("empty result", [{}], [{"text": "", "language": ""}]),
    ("empty text kept", [{"text": ""}, {"text": "b"}], [{"text": "", "language": ""}, {"text": "b", "language": ""}]),
    ("sentence_info None", [{"text": "a", "sentence_info": None}], [{"text": "a", "language": ""}]),
    ("sentence_info empty", [{"text": "a", "sentence_info": []}], [{"text": "a", "language": ""}]),
    ("sentence_info 0", [{"sentence_info": 0}], [{"text": "", "language": ""}]),
    ("timestamp None", [{"timestamp": None}], [{"text": "", "language": ""}]),
    ("timestamp empty", [{"timestamp": []}], [{"text": "", "language": ""}]),
    ("timestamp empty tuple", [{"timestamp": ()}], [{"text": "", "language": ""}]),
    ("timestamp not a list", [{"timestamp": "t"}], [{"text": "", "language": "", "timestamp": "t"}]),
    (
        "text true wins",
        [{"sentence_info": [{"text": "a", "sentence": "b"}]}],
        [{"text": "", "language": "", "sentence_info": [{"sentence": "a", "text": "a", "start": 0, "end": 0, "spk": 0, "timestamp": []}]}],
    ),
    (
        "empty text falls through",
        [{"sentence_info": [{"text": "", "sentence": "b"}]}],
        [{"text": "", "language": "", "sentence_info": [{"sentence": "b", "text": "b", "start": 0, "end": 0, "spk": 0, "timestamp": []}]}],
    ),
    (
        "None text falls through",
        [{"sentence_info": [{"text": None, "sentence": "b"}]}],
        [{"text": "", "language": "", "sentence_info": [{"sentence": "b", "text": "b", "start": 0, "end": 0, "spk": 0, "timestamp": []}]}],
    ),
    (
        "false non-text falls through",
        [{"sentence_info": [{"text": 0, "sentence": "b"}]}],
        [{"text": "", "language": "", "sentence_info": [{"sentence": "b", "text": "b", "start": 0, "end": 0, "spk": 0, "timestamp": []}]}],
    ),
    (
        "neither key",
        [{"sentence_info": [{"start": 3, "end": 4, "spk": 1, "timestamp": [[3, 4]]}]}],
        [{"text": "", "language": "", "sentence_info": [{"sentence": "", "text": "", "start": 3, "end": 4, "spk": 1, "timestamp": [[3, 4]]}]}],
    ),
    (
        "sentence_info a tuple",
        [{"sentence_info": ({"text": "a"}, {"sentence": "b"})}],
        [
            {
                "text": "",
                "language": "",
                "sentence_info": [
                    {"sentence": "a", "text": "a", "start": 0, "end": 0, "spk": 0, "timestamp": []},
                    {"sentence": "b", "text": "b", "start": 0, "end": 0, "spk": 0, "timestamp": []},
                ],
            }
        ],
    ),
    (
        "extra keys dropped",
        [{"key": "utt1", "text": "a", "confidence": 0.5, "sentence_info": [{"text": "s", "words": ["s"], "key": 1}]}],
        [{"text": "a", "language": "", "sentence_info": [{"sentence": "s", "text": "s", "start": 0, "end": 0, "spk": 0, "timestamp": []}]}],
    ),
    (
        "order and count kept",
        [{"text": "1"}, {}, {"text": "3", "language": "en"}],
        [{"text": "1", "language": ""}, {"text": "", "language": ""}, {"text": "3", "language": "en"}],
    ),
]


@pytest.mark.parametrize("results, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_edge_cases(convert, results, expected):
    out = convert(results)
    assert out == expected
    assert [list(r) for r in out] == [list(r) for r in expected]
    for got, want in zip(out, expected):
        for g, w in zip(got.get("sentence_info", []), want.get("sentence_info", [])):
            assert list(g) == list(w)


def truth(base, value):
    """A subclass of a built-in type whose truth is `value`, whatever it holds."""
    return type(f"{value}{base.__name__.title()}", (base,), {"__bool__": lambda self: value})


@pytest.mark.parametrize(
    "text",
    [
        truth(list, False)(["words"]),
        truth(list, True)(),
        truth(str, False)("words"),
        truth(str, True)(),
        truth(tuple, False)(("words",)),
        truth(dict, False)({"w": 1}),
        truth(int, False)(5),
        truth(float, True)(0.0),
    ],
    ids=lambda t: f"{type(t).__name__}({t!r})",
)
def test_sentence_text_of_a_built_in_subclass_is_tested_by_its_own_truth(convert, text):
    fallback = "fallback"
    sentence = {"text": text, "sentence": fallback, "start": 1, "end": 2, "spk": 0, "timestamp": []}
    (entry,) = convert([{"sentence_info": [sentence]}])[0]["sentence_info"]
    chosen = text if bool(text) else fallback
    assert entry["sentence"] is chosen and entry["text"] is chosen


def test_read_order_through_get(convert):
    log = []
    sentences = [
        Recorded("s1", {"text": "a", "start": 1, "end": 2, "spk": 0, "timestamp": [[1, 2]]}, log),
        Recorded("s2", {"text": "", "sentence": "b"}, log),
    ]
    results = [
        Recorded("r1", {"text": "t", "language": "en", "sentence_info": sentences, "timestamp": [[0, 1]]}, log),
        Recorded("r2", {}, log),
    ]
    out = convert(results)
    # The arguments as passed: the default as a second positional argument,
    # or the key alone.
    calls = [(tag, key, tuple(type(d).__name__ + repr(d) for d in default)) for tag, key, default in log]
    assert calls == [
        ("r1", "text", ("str''",)),
        ("r1", "language", ("str''",)),
        ("r1", "sentence_info", ()),
        ("s1", "text", ()),
        ("s1", "start", ("int0",)),
        ("s1", "end", ("int0",)),
        ("s1", "spk", ("int0",)),
        ("s1", "timestamp", ("list[]",)),
        ("s2", "text", ()),
        ("s2", "sentence", ("str''",)),
        ("s2", "start", ("int0",)),
        ("s2", "end", ("int0",)),
        ("s2", "spk", ("int0",)),
        ("s2", "timestamp", ("list[]",)),
        ("r1", "timestamp", ()),
        ("r2", "text", ("str''",)),
        ("r2", "language", ("str''",)),
        ("r2", "sentence_info", ()),
        ("r2", "timestamp", ()),
    ]
    # Each default list is new.
    ts_defaults = [d[0] for tag, key, d in log if key == "timestamp" and d]
    assert ts_defaults[0] is not ts_defaults[1]
    assert out[0]["sentence_info"][1]["timestamp"] is ts_defaults[1]


def test_timestamp_replaced_while_sentences_convert_is_let_go_and_read_anew(convert):
    # A sentence's own `get` replaces the result's timestamp: the old one is
    # gone at once, as it is from a function that has not read it yet, and
    # the record has the new one.
    class Stamp(list):
        pass

    old, new = Stamp([[0, 1]]), Stamp([[5, 6]])
    gone = []
    ref = weakref.ref(old, lambda r: gone.append(True))
    result = {"text": "t", "language": "en", "timestamp": old}
    del old

    class Replacing(dict):
        def get(self, key, default=None):
            if key == "text":
                result["timestamp"] = new
                seen.append(bool(gone))
            return super().get(key, default)

    seen = []
    result["sentence_info"] = [Replacing(text="s")]
    (record,) = convert([result])
    assert seen == [True] and ref() is None
    assert record["timestamp"] is new


def test_dict_subclass_and_other_mappings_read_alike(convert):
    data = {"text": "t", "language": "en", "sentence_info": [{"text": "", "sentence": "s", "spk": 2}], "timestamp": [[0, 1]]}
    as_dict = convert([dict(data)])
    as_subclass = convert([type("Sub", (dict,), {})(data)])
    as_mapping = convert([Recorded("r", data, [])])
    assert as_dict == as_subclass == as_mapping
    assert [list(r) for r in as_dict] == [list(r) for r in as_subclass] == [list(r) for r in as_mapping]


def test_dict_subclass_get_is_called(convert):
    out = convert([GetOverride(text="stored", sentence_info=[GetOverride(sentence="s")])])
    assert out[0]["text"] == "from get"
    assert out[0]["sentence_info"][0]["sentence"] == "from get"


# ---- errors -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "results, error, action",
    [
        # The errors are the interpreter's own: what the same step raises in
        # Python (a result's or sentence's .get, iterating sentence_info).
        ([1], AttributeError, lambda: (1).get),
        ([{"text": "a"}, None], AttributeError, lambda: None.get),
        ([{"sentence_info": ["s"]}], AttributeError, lambda: "s".get),
        ([{"sentence_info": 5}], TypeError, lambda: iter(5)),
        ([{"sentence_info": True}], TypeError, lambda: iter(True)),
    ],
    ids=["result-int", "result-None", "sentence-str", "sentence_info-int", "sentence_info-True"],
)
def test_malformed_results(convert, results, error, action):
    with pytest.raises(error) as ei:
        convert(results)
    assert type(ei.value) is error and str(ei.value) == interpreter_message(action)


class Boom(Exception):
    pass


def test_errors_of_get_and_truth_tests_propagate_unchanged(convert):
    raised = Boom("from get")

    class Failing:
        def get(self, key, *default):
            if key == "language":
                raise raised
            return default[0] if default else None

    with pytest.raises(Boom) as ei:
        convert([{"text": "ok"}, Failing()])
    assert ei.value is raised

    class Untruthful:
        def __bool__(self):
            raise Boom("truth")

    for results in ([{"sentence_info": Untruthful()}], [{"timestamp": Untruthful()}], [{"sentence_info": [{"text": Untruthful()}]}]):
        with pytest.raises(Boom, match="truth"):
            convert(results)

    class BadIterator:
        def __bool__(self):
            return True

        def __iter__(self):
            yield {"text": "a"}
            raise Boom("iteration")

    with pytest.raises(Boom, match="iteration"):
        convert([{"sentence_info": BadIterator()}])

    class FailingSentence:
        def get(self, key, *default):
            if key == "spk":
                raise raised
            return default[0] if default else None

    with pytest.raises(Boom) as ei:
        convert([{"sentence_info": [{"text": "a"}, FailingSentence()]}])
    assert ei.value is raised


# ---- results that change while they are read ----------------------------------------

HOSTILE = """
import json
import models.zorvan3_asr_17b as m
convert = m._Zorvan3ASR17BMixin._convert_funasr_results
out = {}

class Clearing:
    # Empties the list of results while it is being read; only the list
    # holds this result.
    def __init__(self, results, text):
        self.results, self.text = results, text
    def get(self, key, *default):
        self.results.clear()
        return self.text if key == "text" else (default[0] if default else None)

results = []
results += [Clearing(results, "first"), {"text": "never read"}]
out["clearing"] = convert(results)

class Growing:
    # Appends a new result on each text read, five results in all.
    def __init__(self, results, n):
        self.results, self.n = results, n
    def get(self, key, *default):
        if key == "text":
            if len(self.results) < 5:
                self.results.append(Growing(self.results, self.n + 1))
            return str(self.n)
        return default[0] if default else None

growing = []
growing.append(Growing(growing, 0))
out["growing"] = [r["text"] for r in convert(growing)]

class GrowingSentence:
    # Appends to its own sentence list, three sentences in all.
    def __init__(self, sentences, n):
        self.sentences, self.n = sentences, n
    def get(self, key, *default):
        if key == "text":
            if len(self.sentences) < 3:
                self.sentences.append(GrowingSentence(self.sentences, self.n + 1))
            return str(self.n)
        return default[0] if default else None

sentences = []
sentences.append(GrowingSentence(sentences, 0))
out["growing_sentences"] = [s["text"] for s in convert([{"sentence_info": sentences}])[0]["sentence_info"]]

class ClearingSentence:
    # Empties the sentence list (which alone holds it) while it is read.
    def __init__(self, sentences):
        self.sentences = sentences
    def get(self, key, *default):
        self.sentences.clear()
        if key == "text":
            return "only"
        return default[0] if default else None

cleared = []
cleared += [ClearingSentence(cleared), {"text": "never read"}]
out["clearing_sentences"] = convert([{"sentence_info": cleared}])[0]["sentence_info"]

def endless():
    # A generator that would run forever; the third element fails.
    n = 0
    while True:
        if n == 2:
            raise LookupError("stop")
        yield {"text": str(n)}
        n += 1

try:
    convert([{"sentence_info": endless()}])
except LookupError as e:
    out["generator"] = str(e)
print(json.dumps(out))
"""


@pytest.mark.parametrize("rest", [{}, {"timestamp": [[0, 1]]}], ids=["alone", "then-timestamp"])
def test_an_iterator_that_raises_ends_the_conversion_with_its_error(convert, rest):
    # Not an exhausted walk: the error itself comes out, after one sentence,
    # and nothing more is read with it pending.
    def sentences():
        yield {"text": "a"}
        raise ValueError("no second sentence")

    with pytest.raises(ValueError) as ei:
        convert([{"text": "x", "sentence_info": sentences(), **rest}])
    assert type(ei.value) is ValueError and str(ei.value) == "no second sentence"


def test_results_changing_while_read(run_py, assert_clean):
    proc = assert_clean(run_py(textwrap.dedent(HOSTILE)))
    out = json.loads(proc.stdout)
    assert out == {
        "clearing": [{"text": "first", "language": ""}],
        "growing": ["0", "1", "2", "3", "4"],
        "growing_sentences": ["0", "1", "2"],
        "clearing_sentences": [{"sentence": "only", "text": "only", "start": 0, "end": 0, "spk": 0, "timestamp": []}],
        "generator": "stop",
    }
