"""Model loading: the thirteen-entry configuration built from an engine's
settings, the cache call through the instance, the loaded line and the
speaker cap."""

import gc
import sys
import types

import pytest

MODEL = "Zorvan/Zorvan3-ASR-1.7B"
ALIGNER = "Zorvan/Zorvan3-ForcedAligner-0.6B"
MODE_WARNING = "Zorvan3-ASR: spk_mode=default is not supported, fallback to vad_segment"


# Every test starts and ends with an empty cache whose lock is free.
pytestmark = pytest.mark.usefixtures("fresh_cache")


@pytest.fixture
def engine_class(mod):
    """An engine on the real mixin that also records each configuration its
    cache call receives (and on which class it runs)."""
    from models.base_asr import BaseASR

    class Engine(mod._Zorvan3ASR17BMixin, BaseASR):
        configs = []

        @classmethod
        def _get_or_create_funasr_model(cls, config):
            cls.configs.append((cls, list(config.items())))
            return super()._get_or_create_funasr_model(config)

    return Engine


@pytest.fixture
def make(engine_class):
    def make(cls=None, **attrs):
        cls = cls or engine_class
        e = cls.__new__(cls)
        defaults = {"model_name": MODEL, "device": "cpu", "enable_spk": False}
        e.__dict__.update({**defaults, **attrs})
        return e

    return make


def defaults_config(**over):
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
        "max_inference_batch_size": 16,
        "ncpu": 4,
    }
    c.update(over)
    return list(c.items())


def last_config(engine_class):
    return engine_class.configs[-1][1]


def test_defaults_give_the_thirteen_entries_in_order(engine_class, make, probe, mod):
    e = make()
    assert e._load_funasr_model() is None
    assert engine_class.configs == [(engine_class, defaults_config())]
    model = mod._Zorvan3ASR17BMixin._funasr_model_cache[
        f"{MODEL}_cpu__cpu__cpu_vad_segment_0.78_{ALIGNER}_256_16"
    ]
    assert e._funasr_model is model
    assert e._is_loaded is True
    assert probe.of("log")[-1] == ("log", "info", "Zorvan3-ASR loaded: dtype=bf16, ncpu=4, device=cpu")
    assert [e[2] for e in probe.of("log") if e[1] == "warning"] == []


def test_settings_are_passed_unchanged(engine_class, make):
    merge = object()
    make(
        model_name="org/m",
        device="cuda:3",
        dtype="fp32",
        enable_spk=1,
        vad_model="org/vad",
        vad_device="cuda:1",
        spk_model="org/spk",
        spk_device="cuda:2",
        spk_mode="other",
        merge_thr=merge,
        max_new_tokens=-5,
        max_inference_batch_size=32,
        ncpu="many",
        forced_aligner="ignored",
    )._load_funasr_model()
    assert last_config(engine_class) == [
        ("model_name", "org/m"),
        ("device", "cuda:3"),
        ("dtype", "fp32"),
        ("vad_model", "org/vad"),
        ("vad_device", "cuda:1"),
        ("spk_model", "org/spk"),
        ("spk_device", "cuda:2"),
        ("spk_mode", "other"),
        ("merge_thr", merge),
        ("forced_aligner", ALIGNER),
        ("max_new_tokens", -5),
        ("max_inference_batch_size", 32),
        ("ncpu", "many"),
    ]
    assert last_config(engine_class)[8][1] is merge


@pytest.mark.parametrize(
    "dtype, short",
    [
        ("", "bf16"),
        ("bf16", "bf16"),
        ("bfloat16", "bf16"),
        ("BFloat16", "bf16"),
        ("fp16", "fp16"),
        ("float16", "fp16"),
        ("FP16", "fp16"),
        ("fp32", "fp32"),
        ("Float32", "fp32"),
        ("FLOAT32", "fp32"),
        ("half", "bf16"),
        (" fp16 ", "bf16"),
        ("fp64", "bf16"),
    ],
)
def test_precision_names_fold_to_a_short_form(engine_class, make, dtype, short):
    make(dtype=dtype, device="cpu")._load_funasr_model()
    assert dict(last_config(engine_class))["dtype"] == short


def test_precision_without_dtype_attribute_and_with_odd_lower(engine_class, make):
    make()._load_funasr_model()
    assert dict(last_config(engine_class))["dtype"] == "bf16"

    class Odd:
        def lower(self):
            return "float16"

    make(dtype=Odd())._load_funasr_model()
    assert dict(last_config(engine_class))["dtype"] == "fp16"


def test_loaded_line_shows_the_configured_precision_of_a_shared_model(engine_class, make, probe):
    a, b = make(dtype="fp16"), make(dtype="fp32", ncpu=2)
    a._load_funasr_model()
    b._load_funasr_model()
    assert a._funasr_model is b._funasr_model
    assert a._funasr_model.kwargs["fp16"] is True
    assert [t for _, lvl, t in probe.of("log") if t.startswith("Zorvan3-ASR loaded")] == [
        "Zorvan3-ASR loaded: dtype=fp16, ncpu=4, device=cpu",
        "Zorvan3-ASR loaded: dtype=fp32, ncpu=2, device=cpu",
    ]


def test_loaded_line_shows_the_device_setting_not_the_resolved_device(make, probe):
    e = make(device="auto")
    e._load_funasr_model()
    assert e._funasr_model.kwargs["device"] == "cpu"
    assert probe.of("log")[-1][2] == "Zorvan3-ASR loaded: dtype=bf16, ncpu=4, device=auto"


@pytest.mark.parametrize("enable_spk", [False, True])
def test_default_speaker_mode_falls_back_with_one_warning_per_call(
    engine_class, make, probe, enable_spk
):
    e = make(spk_mode="default", enable_spk=enable_spk)
    e._load_funasr_model()
    e._load_funasr_model()
    warnings = [t for _, lvl, t in probe.of("log") if lvl == "warning"]
    assert warnings == [MODE_WARNING, MODE_WARNING]
    assert all(dict(c)["spk_mode"] == "vad_segment" for _, c in engine_class.configs)
    # The warning comes before the cache is asked.
    assert probe.events[0] == ("log", "warning", MODE_WARNING)
    assert probe.events[1][0] == "resolve_device"


def test_logger_failure_on_the_speaker_mode_warning_propagates(engine_class, make, probe):
    raised = Boom("warning refused")

    def log(level, text):
        if level == "warning":
            raise raised

    probe.hooks["log"] = log
    e = make(spk_mode="default")
    with pytest.raises(Boom) as info:
        e._load_funasr_model()
    assert info.value is raised
    # Nothing after the warning ran: no configuration reached the cache.
    assert engine_class.configs == []
    assert not hasattr(e, "_funasr_model") and not hasattr(e, "_is_loaded")
    assert probe.events == [("log", "warning", MODE_WARNING)]


@pytest.mark.parametrize("mode", ["vad_segment", "Default", "punc_segment", None])
def test_other_speaker_modes_pass_without_warning(engine_class, make, probe, mode):
    make(spk_mode=mode)._load_funasr_model()
    assert dict(last_config(engine_class))["spk_mode"] == mode
    assert [e for e in probe.of("log") if e[1] == "warning"] == []


class ClusterModel:
    def __init__(self):
        self.spectral_cluster = types.SimpleNamespace(max_num_spks=None)


def with_cluster(**kw):
    return types.SimpleNamespace(kwargs=kw, cb_model=ClusterModel())


@pytest.mark.parametrize(
    "attrs, vad, spk",
    [
        ({"enable_spk": False, "vad_model": "org/vad", "spk_model": "org/spk"}, "", ""),
        ({"enable_spk": True, "vad_model": "org/vad", "spk_model": ""}, "org/vad", ""),
        ({"enable_spk": True}, "", ""),
        ({"enable_spk": [], "vad_model": "org/vad"}, "", ""),
    ],
)
def test_no_speaker_cap_without_a_speaker_model(engine_class, make, probe, attrs, vad, spk):
    probe.hooks["AutoModel"] = with_cluster
    e = make(max_num_spks=3, **attrs)
    e._load_funasr_model()
    config = dict(last_config(engine_class))
    assert (config["vad_model"], config["spk_model"]) == (vad, spk)
    assert e._funasr_model.cb_model.spectral_cluster.max_num_spks is None
    assert e._is_loaded is True


@pytest.mark.parametrize("attrs, cap", [({"max_num_spks": 4}, 4), ({}, 15)])
def test_speaker_cap_is_written_on_the_shared_model(make, attrs, cap):
    e = make(enable_spk=True, spk_model="org/spk", **attrs)
    e._load_funasr_model()
    assert e._funasr_model.cb_model.spectral_cluster.max_num_spks == cap


def test_last_loader_sets_the_cap_for_everyone(make):
    a = make(enable_spk=True, spk_model="org/spk", max_num_spks=2)
    b = make(enable_spk=True, spk_model="org/spk", max_num_spks=7)
    a._load_funasr_model()
    b._load_funasr_model()
    assert a._funasr_model is b._funasr_model
    assert a._funasr_model.cb_model.spectral_cluster.max_num_spks == 7


@pytest.mark.parametrize(
    "toolkit_model",
    [
        types.SimpleNamespace(),
        types.SimpleNamespace(cb_model=types.SimpleNamespace()),
    ],
)
def test_toolkit_model_without_clustering_is_left_alone(make, probe, toolkit_model):
    probe.hooks["AutoModel"] = lambda **kw: toolkit_model
    e = make(enable_spk=True, spk_model="org/spk")
    e._load_funasr_model()
    assert e._funasr_model is toolkit_model
    assert vars(toolkit_model).keys() <= {"cb_model"}
    assert e._is_loaded is True


class Boom(Exception):
    pass


class Raising:
    """A toolkit model whose cb_model lookup raises the given exception."""

    def __init__(self, exc):
        self.exc = exc

    @property
    def cb_model(self):
        raise self.exc


def test_attribute_tests_are_hasattr_tests(make, probe):
    probe.hooks["AutoModel"] = lambda **kw: Raising(AttributeError("nope"))
    e = make(enable_spk=True, spk_model="org/spk")
    e._load_funasr_model()
    assert e._is_loaded is True

    probe.hooks["AutoModel"] = lambda **kw: Raising(Boom("lookup"))
    f = make(enable_spk=True, spk_model="org/other")
    with pytest.raises(Boom):
        f._load_funasr_model()
    assert isinstance(f._funasr_model, Raising)
    assert not hasattr(f, "_is_loaded")


@pytest.mark.parametrize("missing", ["model_name", "device", "enable_spk"])
def test_missing_required_attribute_stores_nothing(engine_class, make, probe, missing):
    e = make()
    delattr(e, missing)
    with pytest.raises(AttributeError) as info:
        e._load_funasr_model()
    assert info.value.name == missing
    assert engine_class.configs == []
    assert not hasattr(e, "_funasr_model") and not hasattr(e, "_is_loaded")
    assert probe.events == []


def test_dtype_without_lower_raises_attribute_error(engine_class, make):
    with pytest.raises(AttributeError, match="lower"):
        make(dtype=16)._load_funasr_model()
    assert engine_class.configs == []


def test_cache_failure_keeps_the_former_model(make, probe):
    e = make()
    former = object()
    e._funasr_model = former
    def build(**kw):
        raise Boom("build")

    probe.hooks["AutoModel"] = build
    with pytest.raises(Boom):
        e._load_funasr_model()
    assert e._funasr_model is former and not hasattr(e, "_is_loaded")


def test_failure_after_the_cache_call_leaves_the_model_set(make, probe):
    def log(level, text):
        if text.startswith("Zorvan3-ASR loaded"):
            raise Boom("log")

    probe.hooks["log"] = log
    e = make()
    with pytest.raises(Boom):
        e._load_funasr_model()
    assert e._funasr_model is not None and not hasattr(e, "_is_loaded")


def test_engine_attributes_are_read_in_order(engine_class, make, probe):
    reads = []
    watched = {
        "spk_mode", "model_name", "device", "dtype", "enable_spk", "vad_model",
        "vad_device", "spk_model", "spk_device", "merge_thr", "max_new_tokens",
        "max_inference_batch_size", "ncpu", "max_num_spks", "_funasr_model",
        "_get_or_create_funasr_model",
    }

    class Watched(engine_class):
        def __getattribute__(self, name):
            if name in watched:
                reads.append(name)
            return super().__getattribute__(name)

    e = make(Watched, enable_spk=True, vad_model="v", spk_model="s", dtype="FP16")
    e._load_funasr_model()
    assert reads == [
        "spk_mode", "model_name", "device", "dtype", "enable_spk", "vad_model",
        "vad_device", "enable_spk", "spk_model", "spk_device", "merge_thr",
        "max_new_tokens", "max_inference_batch_size", "ncpu",
        "_get_or_create_funasr_model",
        "device", "max_num_spks",
        "enable_spk", "spk_model", "_funasr_model", "_funasr_model", "_funasr_model",
    ]
    reads.clear()
    e2 = make(Watched, enable_spk=False, vad_model="v", spk_model="s")
    e2._load_funasr_model()
    assert reads.count("vad_model") == 0 and reads.count("spk_model") == 0
    assert reads[-2:] == ["max_num_spks", "enable_spk"]


def test_cache_call_goes_through_the_instance(make, engine_class):
    sentinel = object()
    e = make()
    # An instance attribute shadows the class method: the loader uses it.
    e._get_or_create_funasr_model = lambda config: sentinel
    e._load_funasr_model()
    assert e._funasr_model is sentinel
    assert engine_class.configs == []


@pytest.mark.parametrize("spk_mode", ["vad_segment", "default"])
def test_no_references_are_leaked(mod, make, probe, spk_mode):
    from models.base_asr import BaseASR

    class Plain(mod._Zorvan3ASR17BMixin, BaseASR):
        pass

    model = with_cluster()
    probe.hooks["AutoModel"] = lambda **kw: model
    name = "-".join(["org/m", str(id(model))])  # not an immortal constant
    cap = 10**30
    e = make(Plain, model_name=name, enable_spk=True, spk_model="s", max_num_spks=cap, spk_mode=spk_mode)

    def run(n):
        for _ in range(n):
            e._load_funasr_model()
            probe.events.clear()

    run(10)
    gc.collect()  # garbage of earlier tests may still hold some of these
    watched = (e, model, name, cap)
    before = [sys.getrefcount(o) for o in watched]
    run(200)
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before


@pytest.mark.parametrize("key", ["dtype", "ncpu"])
def test_loaded_line_reads_back_entries_an_override_deleted(child, key):
    # The loaded line takes both entries from the configuration the override
    # was given; one it deleted is a KeyError, not a crash.
    out = child(
        f"""
        import json
        import models.zorvan3_asr_17b as m
        from funasr import FakeToolkitModel
        import probe

        model = FakeToolkitModel({{}})

        class Engine(m.Zorvan3ASR17BOfflineASR):
            @classmethod
            def _get_or_create_funasr_model(cls, config):
                del config[{key!r}]
                return model

        e = Engine()
        try:
            e._load_funasr_model()
            got = None
        except KeyError as err:
            got = [type(err).__name__, err.args]
        print(json.dumps({{
            "error": got,
            "model_kept": e._funasr_model is model,
            "loaded": hasattr(e, "_is_loaded"),
            "lines": [t for _, level, t in probe.of("log") if level == "info"],
        }}))
        """
    )
    assert out == {"error": ["KeyError", [key]], "model_kept": True, "loaded": False, "lines": []}
