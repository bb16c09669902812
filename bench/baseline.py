"""The engines written as plain Python, the way one would write them without
a native module: the yardstick the benchmark compares the module against.

Kept here for comparison only; never installed, never imported by the module.
It imports the same host and toolkit names as the module does, from the
host folder on sys.path, and looks them up as module globals at each use, as
any Python code does. Only the paths the benchmark drives are written out
(cache hit and creation, loading, the transcription call, result conversion,
both `transcribe` wrappers, the streaming buffer with its cut); the one type
test kept is on `language` in `transcribe`, which is what makes
`transcribe(audio, None)` raise there as it does in the module.
"""

import threading
import time
from typing import Any, Dict, List, Optional

import numpy as np
from funasr import AutoModel
from tarsk_asr_log import logger
from models.base_asr import BaseASR, resolve_device
from utils.audio import normalize_audio
from utils.model_manager import resolve_modelscope_cache
from tarsk_asr_config import ModelType

SAMPLE_RATE = 16000


def _check_language(language):
    if type(language) is not str:
        raise TypeError(
            f"Argument 'language' has incorrect type (expected str, got {type(language).__name__})"
        )


class _Zorvan3ASR17BMixin:
    _funasr_model_cache: Dict[str, Any] = {}
    _funasr_cache_lock = threading.Lock()

    @classmethod
    def _get_or_create_funasr_model(cls, config: Dict[str, Any]) -> Any:
        device = resolve_device(config.get("device", "cpu"))
        spk_device = resolve_device(config.get("spk_device", "cpu"))
        vad_device = resolve_device(config.get("vad_device", "cpu"))
        cache_key = (
            f"{config.get('model_name')}_{device}_"
            f"{config.get('vad_model', '')}_{vad_device}_"
            f"{config.get('spk_model', '')}_{spk_device}_"
            f"{config.get('spk_mode', 'vad_segment')}_{config.get('merge_thr', 0.78)}_"
            f"{config.get('forced_aligner', '')}_{config.get('max_new_tokens', 256)}_"
            f"{config.get('max_inference_batch_size', 16)}"
        )
        with cls._funasr_cache_lock:
            if cache_key not in cls._funasr_model_cache:
                model_path = resolve_modelscope_cache(config["model_name"])
                kwargs = {
                    "hub": "modelscope",
                    "device": device,
                    "disable_update": True,
                    "max_new_tokens": config.get("max_new_tokens", 256),
                    "max_inference_batch_size": config.get("max_inference_batch_size", 16),
                    "ncpu": config.get("ncpu", 4),
                }
                if model_path:
                    kwargs["model"] = "Zorvan3ASR"
                    kwargs["model_path"] = model_path
                else:
                    kwargs["model"] = config["model_name"]
                dtype = config.get("dtype", "")
                if dtype == "fp16":
                    kwargs["fp16"] = True
                elif dtype == "bf16":
                    kwargs["bf16"] = True
                forced_aligner = config.get("forced_aligner", "")
                if forced_aligner:
                    kwargs["forced_aligner"] = resolve_modelscope_cache(forced_aligner) or forced_aligner
                vad_model = config.get("vad_model", "")
                if vad_model:
                    vad_path = resolve_modelscope_cache(vad_model)
                    kwargs["vad_model"] = vad_path or vad_model
                    kwargs["vad_kwargs"] = {"device": vad_device}
                    logger.info(f"Loading Zorvan3 VAD model: {kwargs['vad_model']} on {vad_device}")
                spk_model = config.get("spk_model", "")
                if spk_model:
                    spk_path = resolve_modelscope_cache(spk_model)
                    kwargs["spk_model"] = spk_path or spk_model
                    kwargs["spk_mode"] = config.get("spk_mode", "vad_segment")
                    merge_thr = config.get("merge_thr", 0.78)
                    kwargs["spk_kwargs"] = {"cb_kwargs": {"merge_thr": merge_thr}, "device": spk_device}
                    logger.info(f"Loading Zorvan3 speaker model: {kwargs['spk_model']} on {spk_device}")
                cls._funasr_model_cache[cache_key] = AutoModel(**kwargs)
                logger.info(
                    f"FunASR Zorvan3-ASR model loaded: spk={spk_model}, vad={vad_model}, "
                    f"forced_aligner={forced_aligner}"
                )
            return cls._funasr_model_cache[cache_key]

    def _load_funasr_model(self) -> None:
        _dtype_map = {
            "bf16": "bf16", "bfloat16": "bf16",
            "fp16": "fp16", "float16": "fp16",
            "fp32": "fp32", "float32": "fp32",
        }
        spk_mode = getattr(self, "spk_mode", "vad_segment")
        if spk_mode == "default":
            spk_mode = "vad_segment"
            logger.warning("Zorvan3-ASR: spk_mode=default is not supported, fallback to vad_segment")
        config = {
            "model_name": self.model_name,
            "device": self.device,
            "dtype": _dtype_map.get(getattr(self, "dtype", "").lower(), "bf16"),
            "vad_model": getattr(self, "vad_model", "") if self.enable_spk else "",
            "vad_device": getattr(self, "vad_device", "cpu"),
            "spk_model": getattr(self, "spk_model", "") if self.enable_spk else "",
            "spk_device": getattr(self, "spk_device", "cpu"),
            "spk_mode": spk_mode,
            "merge_thr": getattr(self, "merge_thr", 0.78),
            "forced_aligner": "Zorvan/Zorvan3-ForcedAligner-0.6B",
            "max_new_tokens": getattr(self, "max_new_tokens", 256),
            "max_inference_batch_size": getattr(self, "max_inference_batch_size", 16),
            "ncpu": getattr(self, "ncpu", 4),
        }
        self._funasr_model = self._get_or_create_funasr_model(config)
        logger.info(
            f"Zorvan3-ASR loaded: dtype={config['dtype']}, ncpu={config['ncpu']}, device={self.device}"
        )
        max_num_spks = getattr(self, "max_num_spks", 15)
        if (
            self.enable_spk
            and getattr(self, "spk_model", "")
            and hasattr(self._funasr_model, "cb_model")
            and hasattr(self._funasr_model.cb_model, "spectral_cluster")
        ):
            self._funasr_model.cb_model.spectral_cluster.max_num_spks = max_num_spks
        self._is_loaded = True

    def _transcribe_with_funasr(
        self, audio: np.ndarray, language: str, output_timestamp: Optional[bool] = None
    ) -> List[Dict[str, Any]]:
        if getattr(self, "_funasr_model", None) is None:
            self._load_funasr_model()
        if audio.dtype != np.float32:
            audio = audio.astype(np.float32)
        if output_timestamp is None:
            output_timestamp = not self.enable_spk
        gen_kwargs = {}
        if language:
            gen_kwargs["language"] = language
        if self.enable_spk:
            preset_spk_num = getattr(self, "preset_spk_num", None)
            if preset_spk_num is not None and preset_spk_num > 0:
                gen_kwargs["preset_spk_num"] = preset_spk_num
        elif output_timestamp:
            gen_kwargs["output_timestamp"] = True
        try:
            results = self._funasr_model.generate(input=audio, **gen_kwargs)
        except RuntimeError as e:
            msg = str(e)
            if "Padding size should be less" in msg:
                logger.warning(
                    f"FunASR VAD padding error on short audio, falling back to direct inference: {msg}"
                )
                results, _ = self._funasr_model.model.inference(
                    data_in=audio, key=["fallback"], language=language,
                    output_timestamp=output_timestamp,
                )
                return self._convert_funasr_results(results)
            raise
        return self._convert_funasr_results(results)

    @staticmethod
    def _convert_funasr_results(funasr_results: List[Dict[str, Any]]) -> List[Dict[str, Any]]:
        segments = []
        for r in funasr_results:
            seg = {"text": r.get("text", ""), "language": r.get("language", "")}
            sentence_info = r.get("sentence_info")
            if sentence_info:
                sentences = []
                for s in sentence_info:
                    text = s.get("text") or s.get("sentence", "")
                    sentences.append({
                        "sentence": text,
                        "text": text,
                        "start": s.get("start", 0),
                        "end": s.get("end", 0),
                        "spk": s.get("spk", 0),
                        "timestamp": s.get("timestamp", []),
                    })
                seg["sentence_info"] = sentences
            timestamp = r.get("timestamp")
            if timestamp:
                seg["timestamp"] = timestamp
            segments.append(seg)
        return segments


class Zorvan3ASR17BOfflineASR(_Zorvan3ASR17BMixin, BaseASR):
    def __init__(self, dtype: str = "", max_inference_batch_size: int = 32,
                 max_new_tokens: int = 256, ncpu: int = 4, **kwargs):
        kwargs.setdefault("model", "Zorvan/Zorvan3-ASR-1.7B")
        kwargs.setdefault("revision", "")
        kwargs.setdefault("model_type", ModelType.ZORVAN3_ASR_17B.value)
        super().__init__(**kwargs)
        self.dtype = dtype
        self.max_inference_batch_size = max_inference_batch_size
        self.max_new_tokens = max_new_tokens
        self.ncpu = ncpu
        self._funasr_model = None

    def load(self):
        self._load_funasr_model()

    def transcribe(self, audio: np.ndarray, language: str = "zh", **kwargs) -> List[Dict[str, Any]]:
        _check_language(language)
        return self._transcribe_with_funasr(audio, language or self.language)


class Zorvan3ASR17BStreamASR(_Zorvan3ASR17BMixin, BaseASR):
    def __init__(self, dtype: str = "", max_inference_batch_size: int = 32,
                 max_new_tokens: int = 256, streaming_segment_sec: float = 3.0,
                 ncpu: int = 4, **kwargs):
        kwargs.setdefault("model", "Zorvan/Zorvan3-ASR-1.7B")
        kwargs.setdefault("revision", "")
        kwargs.setdefault("model_type", ModelType.ZORVAN3_ASR_17B.value)
        kwargs.setdefault("enable_spk", False)
        kwargs.setdefault("spk_model", "")
        kwargs.setdefault("vad_model", "")
        kwargs.setdefault("spk_mode", "vad_segment")
        super().__init__(**kwargs)
        self.dtype = dtype
        self.max_inference_batch_size = max_inference_batch_size
        self.max_new_tokens = max_new_tokens
        self.streaming_segment_samples = int(streaming_segment_sec * SAMPLE_RATE)
        self.audio_buffer: List[np.ndarray] = []
        self._buffer_total = 0
        self.ncpu = ncpu

    def load(self):
        self._load_funasr_model()

    def transcribe(self, audio: np.ndarray, language: str = "zh", **kwargs) -> List[Dict[str, Any]]:
        _check_language(language)
        return self._transcribe_with_funasr(audio, language or self.language, output_timestamp=False)

    def _extract_segment(self, n_samples: int) -> tuple:
        collected = []
        collected_len = 0
        idx = 0
        for i, chunk in enumerate(self.audio_buffer):
            need = n_samples - collected_len
            if len(chunk) <= need:
                collected.append(chunk)
                collected_len += len(chunk)
                idx = i + 1
                if collected_len >= n_samples:
                    break
            else:
                collected.append(chunk[:need])
                remaining_head = chunk[need:]
                self.audio_buffer = [remaining_head] + self.audio_buffer[i + 1:]
                segment = np.concatenate(collected) if len(collected) > 1 else collected[0]
                return segment, self.audio_buffer
        self.audio_buffer = self.audio_buffer[idx:]
        if len(collected) > 1:
            segment = np.concatenate(collected)
        elif collected:
            segment = collected[0]
        else:
            segment = np.zeros(0, dtype=np.float32)
        return segment, self.audio_buffer

    def stream_generate(self, audio: np.ndarray, is_final: bool = False,
                        language: str = "zh") -> List[Dict[str, Any]]:
        if getattr(self, "_funasr_model", None) is None:
            self.load()
        audio_f32 = normalize_audio(audio, target_dtype=np.float32)
        if len(audio_f32) > 0:
            self.audio_buffer.append(audio_f32)
            self._buffer_total += len(audio_f32)
        results = []
        lang = language or self.language
        t0 = time.time()
        while self._buffer_total >= self.streaming_segment_samples and self.audio_buffer:
            segment, self.audio_buffer = self._extract_segment(self.streaming_segment_samples)
            self._buffer_total = sum(len(c) for c in self.audio_buffer)
            if len(segment) > 0:
                results.extend(self._transcribe_with_funasr(segment, lang, output_timestamp=False))
        if is_final and self.audio_buffer:
            tail = np.concatenate(self.audio_buffer) if len(self.audio_buffer) > 1 else self.audio_buffer[0]
            self.audio_buffer = []
            self._buffer_total = 0
            results.extend(self._transcribe_with_funasr(tail, lang, output_timestamp=False))
        elapsed_ms = (time.time() - t0) * 1000
        if elapsed_ms > 1.0 or results:
            logger.debug(
                f"Zorvan3ASR17BStreamASR stream_generate time={elapsed_ms:.0f}ms, "
                f"chunk={len(audio_f32)}, results={len(results)}"
            )
        return results

    def reset(self):
        self.audio_buffer = []
        self._buffer_total = 0
