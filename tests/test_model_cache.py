"""The process-wide toolkit model cache: keys, the toolkit keyword set, the
log lines, the lock around every access, and clear_cache_except."""

import gc
import sys

import pytest

MODEL = "Zorvan/Zorvan3-ASR-1.7B"
ALIGNER = "Zorvan/Zorvan3-ForcedAligner-0.6B"
BASE_KEY = f"{MODEL}_cpu__cpu__cpu_vad_segment_0.78_{ALIGNER}_256_32"


# Every test starts and ends with an empty cache whose lock is free.
pytestmark = pytest.mark.usefixtures("fresh_cache")


def config(**over):
    """A configuration as the loading step builds it at default settings."""
    c = {
        "model_name": MODEL,
        "device": "cpu",
        "dtype": "bf16",
        "vad_model": "",
        "vad_device": "cpu",
        "spk_model": "",
        "spk_device": "cpu",
        "spk_mode": "vad_segment",
        "merge_thr": 0.78,
        "forced_aligner": ALIGNER,
        "max_new_tokens": 256,
        "max_inference_batch_size": 32,
        "ncpu": 4,
    }
    c.update(over)
    return c


def auto_model_kwargs(probe):
    (event,) = probe.of("AutoModel")
    return event[1]


def info_lines(probe):
    return [e[2] for e in probe.of("log") if e[1] == "info"]


# ---- creation ----


def test_creation_returns_the_stored_toolkit_model(mixin, probe):
    made = []
    probe.hooks["AutoModel"] = lambda **kw: made.append(object()) or made[-1]
    got = mixin._get_or_create_funasr_model(config())
    assert got is made[0]
    assert list(mixin._funasr_model_cache.items()) == [(BASE_KEY, got)]
    assert auto_model_kwargs(probe) == [
        ("hub", "modelscope"),
        ("device", "cpu"),
        ("disable_update", True),
        ("max_new_tokens", 256),
        ("max_inference_batch_size", 32),
        ("ncpu", 4),
        ("model", MODEL),
        ("bf16", True),
        ("forced_aligner", ALIGNER),
    ]
    assert info_lines(probe) == [
        f"FunASR Zorvan3-ASR model loaded: spk=, vad=, forced_aligner={ALIGNER}"
    ]


def test_full_creation_sequence_with_speaker_and_vad_models(mixin, probe):
    devices = {"dev": "cuda:0", "spkdev": "cuda:1", "vaddev": "cuda:2"}
    probe.hooks["resolve_device"] = devices.get
    probe.local_paths.update({MODEL: "/m/asr", "org/vad": "/m/vad", ALIGNER: "/m/fa"})
    cfg = config(
        device="dev",
        spk_device="spkdev",
        vad_device="vaddev",
        vad_model="org/vad",
        spk_model="org/spk",
        spk_mode="default",
        merge_thr=0.5,
        dtype="fp16",
        max_new_tokens=64,
        max_inference_batch_size=8,
        ncpu=2,
    )
    model = mixin._get_or_create_funasr_model(cfg)
    key = f"{MODEL}_cuda:0_org/vad_cuda:2_org/spk_cuda:1_default_0.5_{ALIGNER}_64_8"
    assert mixin._funasr_model_cache[key] is model
    kwargs = [
        ("hub", "modelscope"),
        ("device", "cuda:0"),
        ("disable_update", True),
        ("max_new_tokens", 64),
        ("max_inference_batch_size", 8),
        ("ncpu", 2),
        ("model", "Zorvan3ASR"),
        ("model_path", "/m/asr"),
        ("fp16", True),
        ("forced_aligner", "/m/fa"),
        ("vad_model", "/m/vad"),
        ("vad_kwargs", {"device": "cuda:2"}),
        ("spk_model", "org/spk"),
        ("spk_mode", "default"),
        ("spk_kwargs", {"cb_kwargs": {"merge_thr": 0.5}, "device": "cuda:1"}),
    ]
    assert probe.events == [
        ("resolve_device", "dev"),
        ("resolve_device", "spkdev"),
        ("resolve_device", "vaddev"),
        ("resolve_modelscope_cache", MODEL),
        ("resolve_modelscope_cache", ALIGNER),
        ("resolve_modelscope_cache", "org/vad"),
        ("log", "info", "Loading Zorvan3 VAD model: /m/vad on cuda:2"),
        ("resolve_modelscope_cache", "org/spk"),
        ("log", "info", "Loading Zorvan3 speaker model: org/spk on cuda:1"),
        ("AutoModel", kwargs),
        (
            "log",
            "info",
            f"FunASR Zorvan3-ASR model loaded: spk=org/spk, vad=org/vad, forced_aligner={ALIGNER}",
        ),
    ]
    assert list(model.kwargs["spk_kwargs"]) == ["cb_kwargs", "device"]


def test_minimal_configuration_takes_the_cache_defaults(mixin, probe):
    mixin._get_or_create_funasr_model({"model_name": "org/m"})
    assert list(mixin._funasr_model_cache) == ["org/m_cpu__cpu__cpu_vad_segment_0.78__256_16"]
    assert probe.of("resolve_device") == [("resolve_device", "cpu")] * 3
    assert auto_model_kwargs(probe) == [
        ("hub", "modelscope"),
        ("device", "cpu"),
        ("disable_update", True),
        ("max_new_tokens", 256),
        ("max_inference_batch_size", 16),
        ("ncpu", 4),
        ("model", "org/m"),
    ]
    assert info_lines(probe) == ["FunASR Zorvan3-ASR model loaded: spk=, vad=, forced_aligner="]


def test_speaker_model_without_mode_or_threshold_gets_defaults(mixin, probe):
    cfg = config(spk_model="org/spk")
    del cfg["spk_mode"], cfg["merge_thr"]
    mixin._get_or_create_funasr_model(cfg)
    kwargs = dict(auto_model_kwargs(probe))
    assert kwargs["spk_mode"] == "vad_segment"
    assert kwargs["spk_kwargs"] == {"cb_kwargs": {"merge_thr": 0.78}, "device": "cpu"}
    assert "vad_model" not in kwargs and "vad_kwargs" not in kwargs


@pytest.mark.parametrize(
    "dtype, precision",
    [
        ("fp16", [("fp16", True)]),
        ("bf16", [("bf16", True)]),
        ("FP16", []),
        ("Bf16", []),
        ("fp32", []),
        ("", []),
        (None, []),
    ],
)
def test_precision_keyword_is_an_exact_match(mixin, probe, dtype, precision):
    mixin._get_or_create_funasr_model(config(dtype=dtype))
    kwargs = auto_model_kwargs(probe)
    assert [kv for kv in kwargs if kv[0] in ("fp16", "bf16")] == precision


@pytest.mark.parametrize(
    "over, absent",
    [
        ({"vad_model": ""}, {"vad_model", "vad_kwargs"}),
        ({"vad_model": None}, {"vad_model", "vad_kwargs"}),
        ({"spk_model": ""}, {"spk_model", "spk_mode", "spk_kwargs"}),
        ({"spk_model": 0}, {"spk_model", "spk_mode", "spk_kwargs"}),
        ({"forced_aligner": ""}, {"forced_aligner"}),
    ],
)
def test_false_optional_models_add_no_keywords_and_no_lines(mixin, probe, over, absent):
    cfg = config(vad_model="org/vad", spk_model="org/spk")
    cfg.update(over)
    mixin._get_or_create_funasr_model(cfg)
    names = {k for k, _ in auto_model_kwargs(probe)}
    assert not names & absent
    assert "cb_kwargs" not in names and "revision" not in names
    lines = info_lines(probe)
    if "vad_model" in absent:
        assert not any(t.startswith("Loading Zorvan3 VAD model: ") for t in lines)
    if "spk_model" in absent:
        assert not any(t.startswith("Loading Zorvan3 speaker model: ") for t in lines)
    assert probe.of("resolve_modelscope_cache")[0] == ("resolve_modelscope_cache", MODEL)


def test_local_paths_replace_identifiers_but_not_key_fields_or_loaded_line(mixin, probe):
    probe.local_paths.update({"org/vad": "/p/vad", "org/spk": "/p/spk", ALIGNER: "/p/fa"})
    cfg = config(vad_model="org/vad", spk_model="org/spk")
    mixin._get_or_create_funasr_model(cfg)
    kwargs = dict(auto_model_kwargs(probe))
    assert (kwargs["model"], "model_path" in kwargs) == (MODEL, False)
    assert (kwargs["vad_model"], kwargs["spk_model"], kwargs["forced_aligner"]) == (
        "/p/vad",
        "/p/spk",
        "/p/fa",
    )
    assert list(mixin._funasr_model_cache) == [
        f"{MODEL}_cpu_org/vad_cpu_org/spk_cpu_vad_segment_0.78_{ALIGNER}_256_32"
    ]
    assert info_lines(probe) == [
        "Loading Zorvan3 VAD model: /p/vad on cpu",
        "Loading Zorvan3 speaker model: /p/spk on cpu",
        f"FunASR Zorvan3-ASR model loaded: spk=org/spk, vad=org/vad, forced_aligner={ALIGNER}",
    ]


class Shown:
    """Writes differently under format() and str(): the key uses format()."""

    def __format__(self, format_spec):
        return "F" + format_spec

    def __str__(self):
        return "S"

    def __bool__(self):
        return False


@pytest.mark.parametrize(
    "over, key",
    [
        ({"merge_thr": 1}, f"{MODEL}_cpu__cpu__cpu_vad_segment_1_{ALIGNER}_256_32"),
        ({"merge_thr": 1.0}, f"{MODEL}_cpu__cpu__cpu_vad_segment_1.0_{ALIGNER}_256_32"),
        ({"merge_thr": 0.1 + 0.2}, f"{MODEL}_cpu__cpu__cpu_vad_segment_0.30000000000000004_{ALIGNER}_256_32"),
        ({"spk_mode": None, "max_new_tokens": True}, f"{MODEL}_cpu__cpu__cpu_None_0.78_{ALIGNER}_True_32"),
        ({"vad_model": Shown(), "forced_aligner": Shown()}, f"{MODEL}_cpu_F_cpu__cpu_vad_segment_0.78_F_256_32"),
        ({"max_inference_batch_size": 10**20}, f"{MODEL}_cpu__cpu__cpu_vad_segment_0.78_{ALIGNER}_256_{10**20}"),
    ],
)
def test_key_fields_are_written_as_fstring_fields(mixin, over, key):
    mixin._get_or_create_funasr_model(config(**over))
    assert list(mixin._funasr_model_cache) == [key]


class Text(str):
    """A str subclass: written through its own __format__, as in an f-string."""

    def __format__(self, format_spec):
        return "<" + str.__format__(self, format_spec) + ">"


# Fields of every width and length the key's text may meet, each written as
# an f-string writes it (the expected key is made by one, field by field).
WIDE_FIELDS = [
    {"model_name": "é" * 300, "spk_mode": "mode"},
    {"model_name": "中文模型", "vad_model": "vad", "spk_model": "😀"},
    {"model_name": "m" * 1000, "forced_aligner": "ä" * 600},
    {"model_name": "😀" * 40, "vad_model": "中" * 40, "spk_model": "é" * 40, "spk_mode": "x" * 40},
    {"merge_thr": -0.0, "max_new_tokens": -(2**63), "max_inference_batch_size": 2**63},
    {"merge_thr": float("inf"), "max_new_tokens": False, "model_name": None},
    {"merge_thr": float("nan"), "max_inference_batch_size": -1},
    {"merge_thr": 1e300, "max_new_tokens": 1e-300},
    {"model_name": Text("sub"), "spk_mode": Text("é"), "forced_aligner": Text("中")},
    {"model_name": "", "spk_mode": "", "forced_aligner": ""},
]


@pytest.mark.parametrize("over", WIDE_FIELDS, ids=range(len(WIDE_FIELDS)))
def test_key_text_of_wide_long_and_odd_fields(mixin, over):
    c = config(**over)
    mixin._get_or_create_funasr_model(c)
    fields = [c.get("model_name"), "cpu", c.get("vad_model", ""), "cpu", c.get("spk_model", ""),
              "cpu", c.get("spk_mode", "vad_segment"), c.get("merge_thr", 0.78),
              c.get("forced_aligner", ""), c.get("max_new_tokens", 256),
              c.get("max_inference_batch_size", 16)]
    want = "_".join(f"{v}" for v in fields)
    (key,) = list(mixin._funasr_model_cache)
    assert key == want and type(key) is str


def test_key_holds_resolved_devices(mixin, probe):
    probe.hooks["resolve_device"] = lambda d: {"auto": "cpu"}.get(d, d)
    a = mixin._get_or_create_funasr_model(config(device="auto", vad_device="auto"))
    b = mixin._get_or_create_funasr_model(config(spk_device="auto"))
    assert a is b
    assert list(mixin._funasr_model_cache) == [BASE_KEY]
    assert len(probe.of("AutoModel")) == 1


# ---- hits ----


def test_hit_costs_three_resolutions_and_nothing_else(mixin, probe):
    first = mixin._get_or_create_funasr_model(config(dtype="fp16", ncpu=8))
    probe.events.clear()
    # dtype and ncpu are not part of the key: the first object comes back,
    # built with the first configuration's precision and thread count.
    second = mixin._get_or_create_funasr_model(config(dtype="fp32", ncpu=1))
    assert second is first
    assert second.kwargs["fp16"] is True and second.kwargs["ncpu"] == 8
    assert probe.events == [("resolve_device", "cpu")] * 3


def test_both_engine_classes_share_one_cache(mod, mixin):
    off = mod.Zorvan3ASR17BOfflineASR._get_or_create_funasr_model(config())
    stream = mod.Zorvan3ASR17BStreamASR._get_or_create_funasr_model(config())
    assert off is stream is mixin._funasr_model_cache[BASE_KEY]


def test_present_entry_is_never_replaced(mixin, probe):
    sentinel = object()
    mixin._funasr_model_cache[BASE_KEY] = sentinel
    assert mixin._get_or_create_funasr_model(config()) is sentinel
    assert probe.of("AutoModel") == [] and probe.of("log") == []


# ---- the lock and the failure paths ----


def test_only_the_creation_path_runs_under_the_lock(mixin, probe):
    lock = mixin._funasr_cache_lock
    held = []
    probe.hooks["resolve_device"] = lambda d: held.append(("resolve_device", lock.locked())) or d
    probe.hooks["resolve_modelscope_cache"] = lambda m: held.append(("cache", lock.locked()))
    probe.hooks["log"] = lambda level, text: held.append(("log", lock.locked()))

    def build(**kw):
        held.append(("AutoModel", lock.locked()))
        return object()

    probe.hooks["AutoModel"] = build
    mixin._get_or_create_funasr_model(config(vad_model="v", spk_model="s"))
    assert held == [("resolve_device", False)] * 3 + [
        ("cache", True),
        ("cache", True),
        ("cache", True),
        ("log", True),
        ("cache", True),
        ("log", True),
        ("AutoModel", True),
        ("log", True),
    ]


class Boom(Exception):
    pass


def fail(*a, **kw):
    raise Boom("x")


@pytest.mark.parametrize("hook", ["resolve_device", "resolve_modelscope_cache", "AutoModel"])
def test_failure_before_the_store_leaves_no_entry(mixin, probe, hook):
    probe.hooks[hook] = fail
    with pytest.raises(Boom):
        mixin._get_or_create_funasr_model(config())
    assert mixin._funasr_model_cache == {}
    del probe.hooks[hook]
    model = mixin._get_or_create_funasr_model(config())
    assert mixin._funasr_model_cache == {BASE_KEY: model}


def test_missing_model_name_fails_after_the_key_is_built(mixin, probe):
    cfg = config()
    del cfg["model_name"]
    with pytest.raises(KeyError) as info:
        mixin._get_or_create_funasr_model(cfg)
    assert info.value.args == ("model_name",)
    assert [e[0] for e in probe.events] == ["resolve_device"] * 3
    assert mixin._funasr_model_cache == {}


def test_error_formatting_a_key_field_propagates_before_the_lock(mixin, probe):
    class Unformattable:
        def __format__(self, format_spec):
            assert not mixin._funasr_cache_lock.locked()
            raise Boom("format")

    with pytest.raises(Boom):
        mixin._get_or_create_funasr_model(config(spk_mode=Unformattable()))
    assert [e[0] for e in probe.events] == ["resolve_device"] * 3


def test_failure_after_the_store_keeps_the_entry(mixin, probe):
    def log(level, text):
        if text.startswith("FunASR Zorvan3-ASR model loaded"):
            raise Boom("log")

    probe.hooks["log"] = log
    with pytest.raises(Boom):
        mixin._get_or_create_funasr_model(config())
    stored = mixin._funasr_model_cache[BASE_KEY]
    del probe.hooks["log"]
    assert mixin._get_or_create_funasr_model(config()) is stored
    assert len(probe.of("AutoModel")) == 1


def test_entry_gone_before_the_final_read_raises_key_error(mixin, probe):
    # A logger handler that empties the cache behind the lock's back: the
    # final read finds nothing and says so.
    probe.hooks["log"] = lambda level, text: mixin._funasr_model_cache.clear()
    with pytest.raises(KeyError) as info:
        mixin._get_or_create_funasr_model(config())
    assert info.value.args == (BASE_KEY,)


class RecordingLock:
    def __init__(self, probe, suppress=False):
        self.probe = probe
        self.suppress = suppress

    def __enter__(self):
        self.probe.record("enter")

    def __exit__(self, typ, value, tb):
        self.probe.record("exit", typ)
        return self.suppress


class RecordingCache(dict):
    probe = None

    def __contains__(self, key):
        self.probe.record("contains", key)
        return super().__contains__(key)

    def __setitem__(self, key, value):
        self.probe.record("setitem", key)
        super().__setitem__(key, value)

    def __getitem__(self, key):
        self.probe.record("getitem", key)
        return super().__getitem__(key)

    def __delitem__(self, key):
        self.probe.record("delitem", key)
        super().__delitem__(key)


@pytest.fixture
def own_cache(mixin, probe):
    """A subclass with its own cache and lock, both recording their use."""

    class Own(mixin):
        _funasr_model_cache = RecordingCache()
        _funasr_cache_lock = RecordingLock(probe)

    Own._funasr_model_cache.probe = probe
    return Own


def test_cache_and_lock_are_reached_through_the_class(mixin, own_cache, probe):
    model = own_cache._get_or_create_funasr_model(config())
    assert mixin._funasr_model_cache == {}
    assert dict(own_cache._funasr_model_cache) == {BASE_KEY: model}
    names = [e[0] for e in probe.events]
    assert names == ["resolve_device"] * 3 + [
        "enter",
        "contains",
        "resolve_modelscope_cache",
        "resolve_modelscope_cache",
        "AutoModel",
        "setitem",
        "log",
        "getitem",
        "exit",
    ]
    probe.events.clear()
    assert own_cache._get_or_create_funasr_model(config()) is model
    assert [e[0] for e in probe.events] == ["resolve_device"] * 3 + [
        "enter",
        "contains",
        "getitem",
        "exit",
    ]
    assert probe.events[-1] == ("exit", None)


def test_lock_exit_sees_the_error_of_the_block(own_cache, probe):
    probe.hooks["AutoModel"] = fail
    with pytest.raises(Boom):
        own_cache._get_or_create_funasr_model(config())
    assert probe.events[-1] == ("exit", Boom)


def test_lock_that_swallows_the_error_makes_the_call_return_none(own_cache, probe):
    own_cache._funasr_cache_lock = RecordingLock(probe, suppress=True)
    probe.hooks["AutoModel"] = fail
    assert own_cache._get_or_create_funasr_model(config()) is None
    assert probe.events[-1] == ("exit", Boom)


def test_a_failing_truth_of_what_exit_returned_chains_to_the_body_error(own_cache, probe):
    # As in a with statement: the truth of __exit__'s answer is asked while
    # the body's error is handled, so an error there has it as context.
    class Answer:
        def __bool__(self):
            raise LookupError("no answer")

    class Lock:
        def __enter__(self):
            return self

        def __exit__(self, typ, value, tb):
            return Answer()

    own_cache._funasr_cache_lock = Lock()
    probe.hooks["AutoModel"] = fail
    with pytest.raises(LookupError) as info:
        own_cache._get_or_create_funasr_model(config())
    assert type(info.value.__context__) is Boom


@pytest.mark.parametrize(
    "cache, clear_error",
    [
        (None, "'NoneType' object has no attribute 'keys'"),
        (42, "'int' object has no attribute 'keys'"),
        # membership works, the store does not; clearing asks for its keys
        (frozenset(), "'frozenset' object has no attribute 'keys'"),
    ],
)
def test_cache_replaced_by_a_non_mapping_raises_cleanly(mixin, cache, clear_error):
    class Odd(mixin):
        _funasr_model_cache = cache

    with pytest.raises(TypeError):
        Odd._get_or_create_funasr_model(config())
    with pytest.raises(AttributeError) as info:
        Odd.clear_cache_except()
    assert str(info.value) == clear_error


def test_lock_replaced_by_a_non_manager_raises_type_error(mixin, probe):
    class Odd(mixin):
        _funasr_cache_lock = object()

    with pytest.raises(TypeError, match="context manager"):
        Odd._get_or_create_funasr_model(config())
    assert probe.of("AutoModel") == []


# ---- clear_cache_except ----


@pytest.fixture
def three(mixin):
    cache = mixin._funasr_model_cache
    cache.update({"k1": object(), "k2": object(), "k3": object()})
    return dict(cache)


@pytest.mark.parametrize(
    "args, kept",
    [
        ((), []),
        ((None,), []),
        (("absent",), []),
        (("k2",), ["k2"]),
        (("k3",), ["k3"]),
    ],
)
def test_clear_keeps_only_the_named_entry(mixin, probe, three, args, kept):
    assert mixin.clear_cache_except(*args) is None
    cache = mixin._funasr_model_cache
    assert list(cache) == kept
    for k in kept:
        assert cache[k] is three[k]
    removed = 3 - len(kept)
    assert probe.of("log") == [
        ("log", "info", f"Cleared {removed} stale FunASR Zorvan3 model cache entries")
    ]


def test_clear_by_keyword_through_an_engine_class(mod, mixin, probe, three):
    mod.Zorvan3ASR17BStreamASR.clear_cache_except(keep_key="k1")
    assert list(mixin._funasr_model_cache) == ["k1"]


@pytest.mark.parametrize("keep", [None, "k1"])
def test_clear_with_nothing_to_remove_logs_nothing(mixin, probe, keep):
    if keep:
        mixin._funasr_model_cache[keep] = object()
    assert mixin.clear_cache_except(keep) is None
    assert probe.events == []


def test_cleared_key_is_built_anew_while_engines_keep_the_old_object(mixin, probe):
    old = mixin._get_or_create_funasr_model(config())
    mixin.clear_cache_except()
    new = mixin._get_or_create_funasr_model(config())
    assert new is not old and mixin._funasr_model_cache[BASE_KEY] is new
    assert len(probe.of("AutoModel")) == 2


def test_clear_deletes_in_insertion_order_under_the_lock(own_cache, probe):
    own_cache._funasr_model_cache.update(a=1, b=2, c=3)
    own_cache.clear_cache_except("b")
    assert probe.events == [
        ("enter",),
        ("delitem", "a"),
        ("delitem", "c"),
        ("log", "info", "Cleared 2 stale FunASR Zorvan3 model cache entries"),
        ("exit", None),
    ]


def test_clear_takes_the_keys_the_cache_gives(own_cache, probe):
    # The keys to remove are listed from the cache's keys(): a cache that
    # answers with fewer keeps the others.
    class Partial(RecordingCache):
        def keys(self):
            return [k for k in dict.keys(self) if k != "b"]

    own_cache._funasr_model_cache = Partial(a=1, b=2, c=3)
    own_cache._funasr_model_cache.probe = probe
    own_cache.clear_cache_except(None)
    assert dict(own_cache._funasr_model_cache) == {"b": 2}
    assert probe.of("log") == [("log", "info", "Cleared 2 stale FunASR Zorvan3 model cache entries")]


def test_clear_failure_keeps_earlier_deletions(own_cache, probe):
    cache = own_cache._funasr_model_cache
    cache.update(a=1, b=2, c=3)

    class FailingCache(RecordingCache):
        def __delitem__(self, key):
            if key == "b":
                raise Boom("del")
            super().__delitem__(key)

    failing = FailingCache(cache)
    failing.probe = probe
    own_cache._funasr_model_cache = failing
    with pytest.raises(Boom):
        own_cache.clear_cache_except()
    assert list(failing) == ["b", "c"]
    assert probe.of("log") == []
    assert probe.events[-1] == ("exit", Boom)


def test_clear_takes_a_snapshot_of_the_keys(mixin, probe):
    cache = mixin._funasr_model_cache

    class Key(str):
        # Grows the cache while the keys are being compared: the removal
        # works on the keys as they were when it started.
        def __ne__(self, other):
            cache.setdefault("late", 0)
            return True

        __hash__ = str.__hash__

    cache.update({Key("a"): 1, "b": 2})
    mixin.clear_cache_except("zzz")
    assert list(cache) == ["late"]
    assert probe.of("log") == [("log", "info", "Cleared 2 stale FunASR Zorvan3 model cache entries")]


@pytest.mark.parametrize("path", ["hit", "create", "fail"])
def test_no_references_are_leaked(mixin, probe, path):
    cfg = config(vad_model="org/vad", spk_model="org/spk")
    model = object()
    device = "-".join(["cpu", str(id(cfg))])  # not an immortal constant
    probe.hooks["resolve_device"] = lambda d: device
    probe.hooks["AutoModel"] = fail if path == "fail" else (lambda **kw: model)
    cache = mixin._funasr_model_cache
    if path == "hit":
        mixin._get_or_create_funasr_model(cfg)

    def run(n):
        for _ in range(n):
            try:
                mixin._get_or_create_funasr_model(cfg)
            except Boom:
                pass
            if path == "create":
                mixin.clear_cache_except()
            probe.events.clear()

    run(10)
    gc.collect()  # garbage of earlier tests may still hold some of these
    watched = (cfg, model, device, cache)
    before = [sys.getrefcount(o) for o in watched]
    run(200)
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before


def test_lock_methods_are_found_and_bound_in_the_with_statements_order(mixin):
    # __enter__ and __exit__ are found and bound (a descriptor's __get__
    # runs) in the order of the running interpreter's with statement, which
    # changed: up to 3.13 __enter__ first, from 3.14 __exit__ first. A __get__
    # that fails on a lock without the other method raises its own error
    # where it runs first; one that adds the missing method to the class lets
    # the block run where it runs first. The with statement in Python says
    # which.
    class Failing:
        def __get__(self, obj, owner=None):
            raise KeyError("no enter")

    class Adding:
        def __init__(self, missing):
            self.missing = missing

        def __get__(self, obj, owner=None):
            setattr(type(obj), self.missing, lambda self, *exc: None)
            return lambda *exc: obj

    def python_with(lock):
        with lock:
            return "ran"

    locks = [
        {"__enter__": Failing()},
        {"__enter__": Adding("__exit__")},
        {"__exit__": Failing()},
        {"__exit__": Adding("__enter__")},
    ]
    seen = set()
    for methods in locks:
        outcomes = []
        for run in (python_with, None):
            lock = type("Lock", (), dict(methods))()
            if run is None:
                class Odd(mixin):
                    _funasr_cache_lock = lock
                    _funasr_model_cache = {}

                def run(lock, Odd=Odd):
                    Odd._get_or_create_funasr_model(config())
                    return "ran"
            try:
                outcomes.append(run(lock))
            except Exception as e:
                outcomes.append((type(e), str(e)))
        assert outcomes[1] == outcomes[0], methods
        seen.add(outcomes[0] == "ran")
    # Whichever the order, some locks ran and some were refused.
    assert seen == {True, False}
