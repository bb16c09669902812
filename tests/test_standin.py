"""The host and toolkit stand-ins behave as the module's tests rely on."""

import logging

import numpy as np


def test_normalize_audio_keeps_ready_array_identity(probe):
    from utils.audio import normalize_audio

    a = np.zeros(8, dtype=np.float32)
    assert normalize_audio(a, target_dtype=np.float32) is a
    assert probe.of("normalize_audio") == [("normalize_audio", a, np.float32)]


def test_normalize_audio_scales_integers_and_flattens():
    from utils.audio import normalize_audio

    out = normalize_audio(np.array([[16384, -32768], [0, 8192]], dtype=np.int16), target_dtype=np.float32)
    assert out.dtype == np.float32 and out.ndim == 1
    np.testing.assert_array_equal(out, np.array([0.5, -1.0, 0.0, 0.25], np.float32))
    out64 = normalize_audio([1.5, 2.5], target_dtype=np.float64)
    assert out64.dtype == np.float64
    np.testing.assert_array_equal(out64, [1.5, 2.5])


def test_hooks_replace_default_and_reset_clears(probe):
    from models.base_asr import resolve_device
    from utils.model_manager import resolve_modelscope_cache

    assert resolve_device("auto") == "cpu"
    assert resolve_device(None) == "cpu"
    assert resolve_device("cuda:1") == "cuda:1"
    probe.hooks["resolve_device"] = lambda d: "hooked-" + str(d)
    assert resolve_device("cpu") == "hooked-cpu"
    assert resolve_modelscope_cache("org/m") is None
    probe.local_paths["org/m"] = "/models/m"
    assert resolve_modelscope_cache("org/m") == "/models/m"
    assert [e[0] for e in probe.events] == ["resolve_device"] * 4 + ["resolve_modelscope_cache"] * 2
    probe.reset()
    assert probe.events == [] and probe.hooks == {} and probe.local_paths == {}
    assert resolve_device("cpu") == "cpu"


def test_base_asr_sets_optional_attributes_only_when_given(probe):
    from models.base_asr import BaseASR

    b = BaseASR(model="m", device="cuda", vad_model="v")
    assert (b.model_name, b.device, b.language, b.enable_spk) == ("m", "cuda", "zh", False)
    assert b.vad_model == "v"
    assert not hasattr(b, "spk_model") and not hasattr(b, "merge_thr")
    assert probe.of("BaseASR.__init__") == [
        ("BaseASR.__init__", b, [("model", "m"), ("device", "cuda"), ("vad_model", "v")])
    ]
    probe.hooks["BaseASR.__init__"] = lambda self, **kw: setattr(self, "hooked", kw)
    c = BaseASR(model="x")
    assert c.hooked == {"model": "x"} and not hasattr(c, "model_name")


def test_auto_model_records_keyword_order_and_builds_cluster_model(probe):
    from funasr import AutoModel

    m = AutoModel(model="a", spk_model="s", device="cpu")
    assert probe.of("AutoModel") == [("AutoModel", [("model", "a"), ("spk_model", "s"), ("device", "cpu")])]
    assert m.cb_model.spectral_cluster.max_num_spks is None
    assert not hasattr(AutoModel(model="b"), "cb_model")

    r1 = m.generate(input="x", language="en")
    r2 = m.generate(input="x")
    assert r1 == [{"text": "ok", "language": "en"}] and r2[0]["language"] == ""
    assert r1 is not r2
    assert probe.of("generate")[0] == ("generate", m, [("input", "x"), ("language", "en")])
    res, meta = m.model.inference(data_in="x", language="ja")
    assert res == [{"text": "fallback", "language": "ja"}] and meta == {"meta": 1}

    sentinel = object()
    probe.hooks["generate"] = lambda self, **kw: (self, kw, sentinel)
    assert m.generate(a=1) == (m, {"a": 1}, sentinel)


def test_logger_records_and_forwards(probe, caplog):
    from tarsk_asr_log import logger

    with caplog.at_level(logging.DEBUG, logger="tarsk_asr"):
        logger.warning("w1")
        logger.debug("d1")
    assert probe.of("log") == [("log", "warning", "w1"), ("log", "debug", "d1")]
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [("WARNING", "w1"), ("DEBUG", "d1")]
    probe.hooks["log"] = lambda level, text: None
    caplog.clear()
    logger.error("e1")
    assert probe.of("log")[-1] == ("log", "error", "e1") and caplog.records == []


def test_model_type_value():
    from tarsk_asr_config import ModelType

    assert ModelType("zorvan3_asr_17b") is ModelType.ZORVAN3_ASR_17B


def test_run_py_reports_signal_death(run_py):
    from conftest import HOST_DIR

    proc = run_py("import os, signal; os.kill(os.getpid(), signal.SIGKILL)")
    assert proc.returncode == -9
    proc = run_py("import probe, sys; print(probe.__file__)")
    assert proc.returncode == 0 and proc.stdout.strip() == str(HOST_DIR / "probe.py")


def test_stand_ins_take_arguments_only_as_documented():
    # The module's calls are checked by these signatures: each wrong way of
    # passing an argument is a TypeError from the stand-in itself.
    import pytest

    from funasr import AutoModel, FakeToolkitModel
    from models.base_asr import BaseASR, resolve_device
    from tarsk_asr_log import logger
    from utils.audio import normalize_audio
    from utils.model_manager import resolve_modelscope_cache

    a = np.zeros(2, np.float32)
    model = FakeToolkitModel({})
    for call in (
        lambda: normalize_audio(a, np.float32),
        lambda: normalize_audio(a),
        lambda: normalize_audio(audio=a, target_dtype=np.float32),
        lambda: resolve_device(device="cpu"),
        lambda: resolve_modelscope_cache(model_id="m"),
        lambda: logger.info(text="x"),
        lambda: logger.warning("x", "y"),
        lambda: logger.debug(text="x"),
        lambda: AutoModel("m"),
        lambda: model.generate(a),
        lambda: model.model.inference(a),
        lambda: BaseASR(None),
    ):
        with pytest.raises(TypeError):
            call()
