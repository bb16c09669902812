"""Records and entries of _convert_funasr_results are plain dicts: each
must be the dict that inserting its keys one by one gives, in every way a
caller can tell (key order, the value objects, table size, garbage-collector
tracking, reference counts, how it behaves when changed), and results and
sentences must read alike however they were made, whatever their reads run."""

import gc
import json
import sys

import pytest

from conftest import runtime


@pytest.fixture
def convert(mod):
    return mod._Zorvan3ASR17BMixin._convert_funasr_results



class Fresh(list):
    """Where the reference dicts below hold a new empty list of their own:
    the converted dict must hold a new empty list there. A list to the
    garbage collector, as the real one is."""


def filled(items):
    """The dict that inserting `items` one by one into {} gives."""
    d = {}
    for key, value in items:
        d[key] = value
    return d


def reference_entry(sentence):
    text = sentence.get("text")
    if not text:
        text = sentence.get("sentence", "")
    return filled(
        [
            ("sentence", text),
            ("text", text),
            ("start", sentence.get("start", 0)),
            ("end", sentence.get("end", 0)),
            ("spk", sentence.get("spk", 0)),
            ("timestamp", sentence["timestamp"] if "timestamp" in sentence else Fresh()),
        ]
    )


def reference_record(result):
    items = [("text", result.get("text", "")), ("language", result.get("language", ""))]
    if result.get("sentence_info"):
        items.append(("sentence_info", [reference_entry(s) for s in result["sentence_info"]]))
    if result.get("timestamp"):
        items.append(("timestamp", result["timestamp"]))
    return filled(items)


def assert_like(got, want, where="record"):
    """`got` is the dict `want` is, as far as anyone can tell: the same keys
    in the same order, the same value objects, the same table size and the
    same garbage-collector tracking."""
    assert type(got) is dict, where
    assert list(got) == list(want), where
    assert sys.getsizeof(got) == sys.getsizeof(want), where
    assert gc.is_tracked(got) == gc.is_tracked(want), where
    for key, w in want.items():
        g = got[key]
        if type(w) is Fresh:
            assert type(g) is list and g == [], (where, key)
        elif key == "sentence_info":
            assert type(g) is list and len(g) == len(w), where
            for i, (ge, we) in enumerate(zip(g, w)):
                assert_like(ge, we, f"{where}, entry {i}")
        else:
            assert g is w, (where, key)


# ---- shape, values and table of each record and entry -------------------------------

TS = [[0, 10], [10, 20]]


@pytest.mark.parametrize(
    "extra",
    [{}, {"sentence_info": [{"text": "s"}]}, {"timestamp": TS}, {"sentence_info": [{"text": "s"}], "timestamp": TS}],
    ids=["2 keys", "3 keys with sentences", "3 keys with timestamp", "4 keys"],
)
def test_each_record_shape_is_a_dict_filled_key_by_key(convert, extra):
    results = [{"text": runtime("t"), "language": runtime("zh"), **extra}, {**extra}]
    out = convert(results)
    assert len(out) == 2
    for got, result in zip(out, results):
        assert_like(got, reference_record(result))


class Mapping:
    """Not a dict: read through its `get`."""

    def __init__(self, data):
        self.data = data

    def get(self, key, *default):
        return self.data.get(key, *default)


SENTENCES = [
    ("full", {"text": "a", "start": 1.5, "end": [7], "spk": "A", "timestamp": [[1, 2]]}),
    ("text falls back to sentence", {"text": "", "sentence": "b", "start": 3}),
    ("no keys", {}),
    ("extra keys", {"text": "c", "words": ["c"], "key": 1, "timestamp": "t"}),
]


@pytest.mark.parametrize("as_mapping", [False, True], ids=["dict", "mapping with get"])
@pytest.mark.parametrize("sentence", [s for _, s in SENTENCES], ids=[n for n, _ in SENTENCES])
def test_each_entry_is_a_dict_filled_key_by_key(convert, sentence, as_mapping):
    # Runtime values, so that identity means the very object was passed on.
    sentence = {k: runtime(v) if type(v) is str else v for k, v in sentence.items()}
    element = Mapping(sentence) if as_mapping else sentence
    (record,) = convert([{"sentence_info": [element]}])
    (entry,) = record["sentence_info"]
    assert_like(entry, reference_entry(sentence), "entry")
    assert entry["sentence"] is entry["text"]


# ---- garbage-collector tracking ------------------------------------------------------


class Plain:
    pass


def untracked_tuple():
    t = tuple([1, "a"])  # made tracked; a collection untracks it, as it holds nothing tracked
    gc.collect()
    assert not gc.is_tracked(t)
    return t


VALUES = {
    "str": lambda: runtime("v"),
    "int": lambda: 7,
    "None": lambda: None,
    "list": lambda: [1],
    "untracked tuple": untracked_tuple,
    "tracked tuple": lambda: ([],),
    "empty dict": dict,
    "static type": lambda: int,
    "instance": Plain,
}


@pytest.mark.parametrize("kind", VALUES)
@pytest.mark.parametrize(
    "where",
    ["text", "language", "timestamp", "sentence text", "start", "end", "spk", "sentence timestamp"],
)
def test_tracking_is_what_insertion_gives(convert, kind, where):
    value = VALUES[kind]()
    # Every other value is atomic, so that the one under test decides.
    result = {"text": "t", "language": "zh"}
    sentence = {"text": "s", "start": 1, "end": 2, "spk": 3, "timestamp": "ts"}
    if where in ("text", "language", "timestamp"):
        result[where] = value
    else:
        sentence[{"sentence text": "text", "sentence timestamp": "timestamp"}.get(where, where)] = value
        result["sentence_info"] = [sentence]
    (record,) = convert([result])
    assert_like(record, reference_record(result))


def test_all_atomic_records_and_entries_are_tracked_as_any_dict(convert):
    # Whether a dict of atomic values is tracked by the collector is the
    # interpreter's choice (up to 3.13 it is not, from 3.14 every dict is):
    # a record and an entry are tracked as a dict built in Python from the
    # same items.
    (record,) = convert([{"text": "t", "timestamp": "ts"}])
    entry = convert([{"sentence_info": [{"text": "s", "timestamp": "ts"}]}])[0]["sentence_info"][0]
    for made in (record, entry):
        assert gc.is_tracked(made) == gc.is_tracked({k: v for k, v in made.items()})
    # A container put in later starts the tracking, as in any dict.
    record["more"] = []
    entry["more"] = []
    assert gc.is_tracked(record) and gc.is_tracked(entry)


# ---- reference counts ------------------------------------------------------------------


def test_reference_counts_of_keys_and_values(convert):
    big = 10**20
    text, language = runtime("text"), runtime("zh")
    s_text, fallback = runtime("sentence text"), runtime("fallback")
    start, end, spk = big + 1, big + 2, big + 3
    timestamp, s_timestamp = [[0, 1]], [[1, 2]]
    results = [
        {
            "text": text,
            "language": language,
            "timestamp": timestamp,
            "sentence_info": [
                {"text": s_text, "start": start, "end": end, "spk": spk, "timestamp": s_timestamp},
                {"text": "", "sentence": fallback},
            ],
        }
    ]
    values = [text, language, s_text, fallback, start, end, spk, timestamp, s_timestamp]
    watched = values + ["text", "language", "timestamp", "sentence_info", "sentence", "start", "end", "spk"]
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]

    held = [convert(results) for _ in range(100)]
    # Each record holds each of its values once; an entry holds its text
    # twice (under "sentence" and "text").
    per_call = [1, 1, 2, 2, 1, 1, 1, 1, 1]
    during = [sys.getrefcount(o) for o in watched]
    assert [d - b for d, b in zip(during, before)] == [100 * n for n in per_call] + [0] * 8

    del held
    for _ in range(1000):
        convert(results)
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before


# ---- a record is an ordinary dict once handed out ---------------------------------------

MUTATIONS = """
import gc, json, sys
import models.zorvan3_asr_17b as m
convert = m._Zorvan3ASR17BMixin._convert_funasr_results

def filled(items):
    d = {}
    for k, v in items:
        d[k] = v
    return d

def snapshot(d):
    return (list(d.items()), len(d), sys.getsizeof(d), gc.is_tracked(d), repr(d), json.dumps(d))

def same(got, want, step):
    assert snapshot(got) == snapshot(want), (step, snapshot(got), snapshot(want))
    assert got == want and not (got != want), step

def exercise(got, want):
    steps = [
        lambda d: d.__setitem__("added", 1),
        lambda d: d.__setitem__("text", "changed"),
        lambda d: d.__delitem__(list(d)[1]),
        lambda d: d.__setitem__(list(d)[0], d.pop(list(d)[0])),  # to the end
        lambda d: d.update({"u": [1], "text": "again"}),
        lambda d: d.pop("added"),
        lambda d: d.setdefault("sd", ()),
        lambda d: d.popitem(),
        lambda d: [d.__setitem__(f"k{i}", i) for i in range(40)],  # grows the table
        lambda d: [d.__delitem__(f"k{i}") for i in range(0, 40, 2)],
        lambda d: d.update(dict.fromkeys(map(str, range(30)))),  # grows it again
        lambda d: [d.pop(k) for k in list(d)[:-3]],
        lambda d: d.clear(),
        lambda d: d.__setitem__("text", "after clear"),
    ]
    for i, step in enumerate(steps):
        same(got, want, i)
        assert dict(got) == dict(want) and got.copy() == want.copy(), i
        assert type(got.copy()) is dict and (got | {"x": 1}) == (want | {"x": 1}), i
        step(got)
        step(want)
    same(got, want, "end")

def exercise_list(got):
    # A list of the same items, then both changed in every way that moves or
    # regrows their slots.
    want = [None] * len(got)
    for i, v in enumerate(got):
        want[i] = v
    steps = [
        lambda l: [l.append(i) for i in range(100)],
        lambda l: l.insert(0, "first"),
        lambda l: [l.pop() for _ in range(60)],
        lambda l: l.extend(range(300)),
        lambda l: l.reverse(),
        lambda l: l.__delitem__(slice(5, 200)),
        lambda l: l.__setitem__(slice(0, 0), list(range(50))),
        lambda l: l.clear(),
        lambda l: l.append("after clear"),
    ]
    for i, step in enumerate(steps):
        assert got == want and len(got) == len(want), i
        step(got)
        step(want)
    assert got == want

# Many records in one call: each is compared with the dict insertion gives.
BASE = [
    {"text": "t", "language": "zh"},
    {"text": "t", "language": "zh", "timestamp": [[0, 1]]},
    {"text": "t", "language": "zh", "sentence_info": [{"text": "s", "start": 1, "timestamp": "ts"}, {}]},
    {"text": "t", "language": "zh", "sentence_info": [{"text": "s"}], "timestamp": [[0, 1]]},
]
results = BASE * 30
done = 0
for _ in range(3):
    out = convert(results)
    picked = [i for i in range(len(out)) if i < 4 or 76 <= i < 84 or i >= 116]
    for i in picked:
        record = out[i]
        items = [(k, record[k]) for k in record]
        sentences = record.get("sentence_info")
        entries = [(e, list(e.items())) for e in sentences or []]
        exercise(record, filled(items))
        done += 1
        for entry, items in entries:
            exercise(entry, filled(items))
            done += 1
        if sentences:
            exercise_list(sentences)
    sentence_lists = [r["sentence_info"] for r in convert(results) if "sentence_info" in r]
    for l in sentence_lists[:3] + sentence_lists[-3:]:
        exercise_list(l)
    exercise_list(convert(results))
    # What was done to those records shows in no record made after them.
    again = convert(results)
    assert [list(r) for r in again] == [list(r) for r in convert(results)]
    assert again[0] == again[100] == {"text": "t", "language": "zh"}
    assert again[2]["sentence_info"] == again[102]["sentence_info"] == [
        {"sentence": "s", "text": "s", "start": 1, "end": 0, "spk": 0, "timestamp": "ts"},
        {"sentence": "", "text": "", "start": 0, "end": 0, "spk": 0, "timestamp": []},
    ]
    gc.collect()
print(json.dumps({"exercised": done}))
"""


def test_records_and_entries_behave_as_plain_dicts_when_changed(child):
    # 16 records picked, 4 of every shape, with 3 entries among each 4.
    assert child(MUTATIONS) == {"exercised": 3 * 4 * (4 + 3)}


def test_records_share_nothing_with_each_other(convert):
    results = [{"text": "t", "sentence_info": [{}, {"text": "s"}]}] * 3
    a, b, c = convert(results)
    a["text"] = "changed"
    a["sentence_info"][0]["start"] = 99
    a["sentence_info"][0]["timestamp"].append(1)
    del b["language"]
    assert c == {
        "text": "t",
        "language": "",
        "sentence_info": [
            {"sentence": "", "text": "", "start": 0, "end": 0, "spk": 0, "timestamp": []},
            {"sentence": "s", "text": "s", "start": 0, "end": 0, "spk": 0, "timestamp": []},
        ],
    }
    assert b["sentence_info"][0]["timestamp"] == [] and "language" in c


# ---- results and sentences that are not plain dicts of str keys ----------------------------


class Bag:
    pass


def instance_dict(d):
    """An exact dict whose values are kept apart from its keys (an
    instance's attribute dict)."""
    bag = Bag()
    for k, v in d.items():
        setattr(bag, k, v)
    return vars(bag)


def general_table(d):
    """An exact dict of str keys in a table made for keys of any type."""
    out = {0: None, **d}
    del out[0]
    return out


def with_holes(d):
    """An exact dict with deleted entries in its table."""
    out = {"gone": 1, **d, "also gone": 2}
    del out["gone"], out["also gone"]
    return out


MAKERS = {
    "interned keys": dict,
    "runtime keys": lambda d: {runtime(k): v for k, v in d.items()},
    "one runtime key": lambda d: {(runtime(k) if k == "language" else k): v for k, v in d.items()},
    "with a non-str key": lambda d: {**d, 7: "not a str key"},
    "instance dict": instance_dict,
    "general table": general_table,
    "deleted entries": with_holes,
    "dict subclass": type("Sub", (dict,), {}),
}

RESULT = {
    "text": "t",
    "language": "en",
    "timestamp": [[0, 1]],
    "sentence_info": [{"text": "", "sentence": "s", "start": 1, "timestamp": [[1, 2]]}, {"spk": 2}],
}


@pytest.mark.parametrize("make", MAKERS.values(), ids=MAKERS.keys())
def test_results_and_sentences_read_alike_however_they_were_made(convert, make):
    want = convert([dict(RESULT, sentence_info=[dict(s) for s in RESULT["sentence_info"]])])
    made = make(dict(RESULT, sentence_info=[make(s) for s in RESULT["sentence_info"]]))
    got = convert([made])
    assert got == want
    assert [list(r) for r in got] == [list(r) for r in want]
    assert [list(e) for e in got[0]["sentence_info"]] == [list(e) for e in want[0]["sentence_info"]]
    assert_like(got[0], reference_record(made))


class CountingKey(str):
    """A str subclass key, equal to the str and hashed alike, whose
    comparisons are Python code."""

    compared = 0

    def __eq__(self, other):
        CountingKey.compared += 1
        return str.__eq__(self, other)

    __hash__ = str.__hash__


@pytest.mark.parametrize("where", ["result", "sentence"])
def test_a_key_whose_comparison_runs_code_is_looked_up_as_dict_get_does(convert, where):
    value = runtime("v")
    data = {CountingKey("text"): value, "language": "en"}
    results = [data] if where == "result" else [{"sentence_info": [data]}]
    CountingKey.compared = 0
    (record,) = convert(results)
    got = record if where == "result" else record["sentence_info"][0]
    # What dict.get finds, found the way dict.get finds it: one comparison
    # each, the module's and dict.get's own.
    assert got["text"] is data.get("text") is value
    assert CountingKey.compared == 2


# ---- lists that grow while they are read ---------------------------------------------------


@pytest.mark.parametrize("n", [0, 1, 7, 8, 9, 16, 17, 50])
def test_every_result_and_sentence_is_kept_in_order(convert, n):
    results = [
        {"text": str(i), "sentence_info": [{"text": f"{i}.{j}", "start": j} for j in range(n)] or None}
        for i in range(n)
    ]
    out = convert(results)
    assert [r["text"] for r in out] == [str(i) for i in range(n)]
    for i, r in enumerate(out):
        entries = r.get("sentence_info", [])
        assert [(e["text"], e["start"]) for e in entries] == [(f"{i}.{j}", j) for j in range(n)]
        assert len({id(e["timestamp"]) for e in entries}) == len(entries)
        assert type(entries) is list


GROWING = """
import gc, json
import models.zorvan3_asr_17b as m
convert = m._Zorvan3ASR17BMixin._convert_funasr_results

class Growing:
    # Each text read appends another, up to 20 in all, and runs a collection:
    # whatever has been made so far must come through it.
    def __init__(self, items, n):
        self.items, self.n = items, n
    def get(self, key, *default):
        if key == "text":
            if len(self.items) < 20:
                self.items.append(Growing(self.items, self.n + 1))
            gc.collect()
            return str(self.n)
        return default[0] if default else None

results = []
results.append(Growing(results, 0))
sentences = []
sentences.append(Growing(sentences, 0))
print(json.dumps({
    "results": [r["text"] for r in convert(results)],
    "sentences": [s["text"] for s in convert([{"sentence_info": sentences}])[0]["sentence_info"]],
}))
"""


def test_lists_growing_while_read_past_the_gathered_items(child):
    texts = [str(i) for i in range(20)]
    assert child(GROWING) == {"results": texts, "sentences": texts}


# ---- dicts of many table layouts ------------------------------------------------------------

SENTENCE_KEYS = ["text", "sentence", "start", "end", "spk", "timestamp"]


def layouts():
    """Sentence dicts of many table layouts: every subset of keys in several
    orders, deleted entries in different places, keys that are none of the
    entry's, more entries than an entry has, and keys interned at run
    time."""
    out = []
    for mask in range(1, 64):
        keys = [k for i, k in enumerate(SENTENCE_KEYS) if mask >> i & 1]
        out.append([(k, None) for k in keys])
        out.append([(k, None) for k in reversed(keys)])
    # holes: a key inserted and deleted before, between or after
    for where in range(3):
        out.append(("holes", where))
    out.append([("other", None), ("text", None), ("more", None)])
    out.append([(f"k{i}", None) for i in range(20)] + [("text", None), ("start", None)])
    out.append([(sys.intern(runtime("made at run time")), None), ("spk", None), ("text", None)])
    return out


def make_sentence(layout, n):
    """A sentence of the given layout whose values are its own, from `n`."""
    values = {
        "text": f"t{n}" if n % 3 else "",
        "sentence": f"s{n}",
        "start": n,
        "end": n + 1,
        "spk": n % 4,
        "timestamp": [[n, n + 1]],
    }
    if isinstance(layout, tuple):
        where = layout[1]
        d = {}
        keys = ["text", "start", "timestamp"]
        for i, k in enumerate(keys):
            if i == where:
                d["gone"] = 0
                del d["gone"]
            d[k] = values[k]
        if where == len(keys) - 1:
            d["gone"] = 0
            del d["gone"]
        return d
    return {k: values.get(k, k) for k, _ in layout}


@pytest.mark.parametrize("order", ["in turn", "each repeated", "shuffled"])
def test_sentences_of_many_layouts_read_as_dict_get_reads_them(convert, order):
    import random

    kinds = layouts()
    if order == "in turn":
        plan = [i % len(kinds) for i in range(3 * len(kinds))]
    elif order == "each repeated":
        plan = [i for i in range(len(kinds)) for _ in range(3)]
    else:
        plan = [random.Random(5).randrange(len(kinds)) for _ in range(3 * len(kinds))]
    sentences = [make_sentence(kinds[k], n) for n, k in enumerate(plan)]
    results = [{"text": "r", "sentence_info": sentences[i : i + 7]} for i in range(0, len(sentences), 7)]
    got = convert(results)
    for record, result in zip(got, results):
        assert_like(record, reference_record(result))


def test_a_sentence_read_again_after_it_changed(convert):
    s = {"text": "a", "start": 1, "end": 2}
    first = convert([{"sentence_info": [s]}])[0]["sentence_info"][0]
    del s["start"]
    s["start"] = 5
    s["spk"] = 3
    second = convert([{"sentence_info": [s]}])[0]["sentence_info"][0]
    s["text"] = ""
    s["sentence"] = "b"
    third = convert([{"sentence_info": [s]}])[0]["sentence_info"][0]
    assert (first["start"], first["spk"]) == (1, 0)
    assert (second["start"], second["spk"], second["text"]) == (5, 3, "a")
    assert (third["text"], third["sentence"], third["start"]) == ("b", "b", 5)


def test_the_same_layout_with_other_values_gives_those_values(convert):
    sentences = [{"text": f"t{i}", "start": i, "end": -i} for i in range(40)]
    entries = convert([{"sentence_info": sentences}])[0]["sentence_info"]
    assert [(e["text"], e["start"], e["end"]) for e in entries] == [(f"t{i}", i, -i) for i in range(40)]
    assert all(e["text"] is s["text"] and e["start"] is s["start"] for e, s in zip(entries, sentences))


def test_results_of_many_layouts_read_as_dict_get_reads_them(convert):
    results = []
    for n, layout in enumerate(layouts()):
        if isinstance(layout, tuple):
            continue
        keys = [{"sentence": "sentence_info", "start": "language", "end": "key"}.get(k, k) for k, _ in layout]
        values = {"text": f"r{n}", "language": "zh", "sentence_info": [{"text": "s"}], "timestamp": [[n]]}
        results.append({k: values.get(k, n) for k in keys})
    got = convert(results)
    for record, result in zip(got, results):
        assert_like(record, reference_record(result))


# ---- single keys in tables of every size ----------------------------------------------------


TABLE_SIZES = """
import json
import models.zorvan3_asr_17b as m
convert = m._Zorvan3ASR17BMixin._convert_funasr_results

out = []
for extra in [0, 3, 10, 200, 70000]:  # indices of one, two and four bytes
    for has_timestamp in [True, False]:
        result = {f"x{i}": i for i in range(extra)}
        result["text"] = "t"
        if has_timestamp:
            result["timestamp"] = [[1, 2]]
        for i in range(0, extra, 7):  # deleted entries on the way of some probes
            del result[f"x{i}"]
        (record,) = convert([result])
        out.append([extra, has_timestamp, "timestamp" in record,
                    record.get("timestamp") is result.get("timestamp"), record["text"]])
print(json.dumps(out))
"""


def test_a_result_timestamp_is_found_in_tables_of_every_size(child):
    # In a child process: a wrong reading of a large table's index is a
    # read out of bounds.
    got = child(TABLE_SIZES)
    assert got == [[extra, has, has, True, "t"] for extra in [0, 3, 10, 200, 70000] for has in [True, False]]


def test_many_records_of_one_call_are_alike(convert):
    # The interpreter keeps up to 80 freed small tables; past the 80th record
    # of one call, a record's table is allocated directly.
    shapes = [{}, {"sentence_info": [{"text": "s"}]}, {"timestamp": TS}, {"sentence_info": [{"text": "s"}], "timestamp": TS}]
    results = [{"text": runtime("t"), "language": "zh", **shapes[i % 4]} for i in range(200)]
    out = convert(results)
    assert len(out) == 200
    for got, result in zip(out, results):
        assert_like(got, reference_record(result))


# ---- a result changed while its sentences are converted ------------------------------------

CHANGED_DURING_SENTENCES = """
import json
import models.zorvan3_asr_17b as m
convert = m._Zorvan3ASR17BMixin._convert_funasr_results

def replace(result):
    result["timestamp"] = [["new"]]

def delete(result):
    result.pop("timestamp", None)

class Changing(dict):
    # A sentence whose text read changes the result it belongs to.
    def get(self, key, *default):
        if key == "text":
            self.change(self.result)
        return dict.get(self, key, *default)

class ChangingTruth:
    # Sentences whose truth test changes the result.
    def __init__(self, result, change):
        self.result, self.change = result, change
    def __bool__(self):
        self.change(self.result)
        return True
    def __iter__(self):
        return iter([{"text": "s"}])

def result_with(old):
    r = {"text": "t"}
    if old:
        # Held by the result alone: replacing it frees it.
        r["timestamp"] = [[f"old{i}"] for i in range(3)]
    return r

out = {}
for change in (replace, delete):
    for old in (True, False):
        for how in ("list", "tuple", "truth"):
            r = result_with(old)
            if how == "truth":
                r["sentence_info"] = ChangingTruth(r, change)
            else:
                s = Changing(text="s")
                s.result, s.change = r, change
                sentences = [{"text": "plain"}, s]
                r["sentence_info"] = sentences if how == "list" else tuple(sentences)
            (record,) = convert([r])
            out[f"{change.__name__} {'old' if old else 'none'} {how}"] = record.get("timestamp")

# Nothing changes it: the timestamp is the result's own.
r = result_with(True)
r["sentence_info"] = [{"text": "plain"}, {"sentence": "other"}]
(record,) = convert([r])
out["unchanged"] = record["timestamp"] is r["timestamp"]
print(json.dumps(out))
"""


def test_a_result_changed_while_its_sentences_are_read_gives_its_new_timestamp(child):
    # In a child process: a timestamp read before the change and used after
    # it would be a freed object.
    got = child(CHANGED_DURING_SENTENCES)
    want = {"unchanged": True}
    for old in ("old", "none"):
        for how in ("list", "tuple", "truth"):
            want[f"replace {old} {how}"] = [["new"]]
            want[f"delete {old} {how}"] = None
    assert got == want


COLLECTION_DUE = """
import gc, json
import models.zorvan3_asr_17b as m
convert = m._Zorvan3ASR17BMixin._convert_funasr_results
log = []

class Meddler:
    # Garbage in a cycle whose finalizer changes the result being converted.
    def __init__(self, result):
        self.result, self.me = result, self
    def __del__(self):
        log.append("finalized")
        self.result["timestamp"] = [["by finalizer"]]
        for s in self.result["sentence_info"]:
            s["text"] = "changed"

r = {"text": "t", "sentence_info": [{"text": f"s{i}"} for i in range(50)],
     "timestamp": [[f"old{i}"] for i in range(3)]}
gc.collect()
gc.set_threshold(1)
Meddler(r)
(record,) = convert([r])
gc.set_threshold(700)
gc.collect()
print(json.dumps({"finalized": log, "timestamp": record["timestamp"],
                  "texts": [e["text"] for e in record["sentence_info"]]}))
"""


def test_a_collection_falling_due_during_a_conversion_runs_after_it(child):
    # The plain-sentence and timestamp reads use what they found after
    # allocating; they rely on an allocation never running a collection (and
    # with it finalizers) there and then, only at the interpreter's next check.
    got = child(COLLECTION_DUE)
    # The finalizer did run, and the record shows nothing of it.
    assert got == {
        "finalized": ["finalized"],
        "timestamp": [["old0"], ["old1"], ["old2"]],
        "texts": [f"s{i}" for i in range(50)],
    }


# ---- sentence keys however the dict was made ------------------------------------------------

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


# ---- the first conversion of a process, short of memory -------------------------------------


def test_the_first_conversion_short_of_memory_fails_cleanly_and_the_next_ones_work(run_py):
    # What records and entries are copied from is made at a process's first
    # conversion; each allocation of that first call fails in a fresh
    # interpreter of its own. The call raises MemoryError or gives the
    # records, and the conversions after it give the records.
    code = """
import json, sys, _testcapi
import models.zorvan3_asr_17b as m
conv = m._Zorvan3ASR17BMixin._convert_funasr_results
results = [{"text": "t", "sentence_info": [{"text": "s", "start": 1}], "timestamp": [[0, 1]]},
           {"text": "u"}, {"text": "v", "sentence_info": [{}]}, {"text": "w", "timestamp": [1]}]
k = int(sys.argv[1])
_testcapi.set_nomemory(k, k + 1)
try:
    conv(results)
    first = "ok"
except MemoryError:
    first = "MemoryError"
except BaseException as e:
    first = repr(e)
finally:
    _testcapi.remove_mem_hooks()
def shown(records):
    # Key order too: a record is the dict insertion gives.
    return [[list(r), r, [list(e) for e in r.get("sentence_info", [])]] for r in records]
print(json.dumps([first, shown(conv(results)), shown(conv(results))]))
"""
    import subprocess

    from conftest import HOST_DIR

    env = dict(__import__("os").environ, PYTHONPATH=str(HOST_DIR), PYTHONDONTWRITEBYTECODE="1")
    procs = [subprocess.Popen([sys.executable, "-c", code, str(k)], env=env, text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE) for k in range(1, 41)]
    want = [
        {"text": "t", "language": "",
         "sentence_info": [{"sentence": "s", "text": "s", "start": 1, "end": 0, "spk": 0, "timestamp": []}],
         "timestamp": [[0, 1]]},
        {"text": "u", "language": ""},
        {"text": "v", "language": "",
         "sentence_info": [{"sentence": "", "text": "", "start": 0, "end": 0, "spk": 0, "timestamp": []}]},
        {"text": "w", "language": "", "timestamp": [1]},
    ]
    outcomes = set()
    for k, proc in enumerate(procs, 1):
        out, err = proc.communicate(timeout=60)
        assert proc.returncode == 0, f"allocation {k}: exit {proc.returncode}\n{err}"
        first, again, third = json.loads(out.strip().splitlines()[-1])
        assert first in ("ok", "MemoryError"), f"allocation {k}: {first}"
        assert again == third == [[list(r), r, [list(e) for e in r.get("sentence_info", [])]] for r in want], (
            f"allocation {k}")
        outcomes.add(first)
    assert outcomes == {"ok", "MemoryError"}
