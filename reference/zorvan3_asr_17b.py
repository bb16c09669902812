"""The module's three classes written as plain Python, step by step: what the
native module must match event for event, and the yardstick the benchmark
measures it against.

Written from the steps, not from the module: an attribute named in a step is
read at that step (`self.audio_buffer` three times in the tail, again for
the slice and for the return of _extract_segment), and a local stands for a
value only where the steps name one. The one liberty is how often a chunk's
length is asked, which the steps leave open: once per step that uses it
(`n`, `chunk_len`), as the module asks it.

Never installed, never imported by the module. It imports the same host and
toolkit names as the module, from the host folder on sys.path, and, like any
Python code, looks module globals up at each use and calls its own methods
through the instance, so that rebinding a global or overriding a method in a
subclass is seen here exactly where the module sees it.

The calling rules appear only as far as a plain function needs them to take
the same arguments: the exact-type tests, the integer, real-number and truth
conversions, and the result checks. Argument counting and keyword matching
are Python's own here (their texts differ from the module's; nothing that
uses this file passes wrong counts).

Besides the methods as they run when all goes well, it keeps the module's sound behaviour on
failure paths: a segment length of none is refused at construction and at
each cut, and when the buffer changed but its count could not follow (a
failed store, a failed cut), the count is made afresh from what the buffer
holds before the error goes on.
"""

import math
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

__test__ = {}

# ---------------------------------------------------------------- calling rules

_SUBCLASS_NOTE = ("Instances of subclasses of built-in types are not accepted for typed arguments; "
                  "pass an object of exactly the expected type.")


def _type_name(t):
    # What the interpreter's messages show: a class made by a class statement
    # by its bare name, an extension type by its dotted one.
    if t.__flags__ & (1 << 9) or t.__module__ == "builtins":
        return t.__name__
    return f"{t.__module__}.{t.__qualname__}"


def _exact(name, value, kind, optional=False):
    if type(value) is kind or (optional and value is None):
        return
    error = TypeError(f"Argument '{name}' has incorrect type "
                      f"(expected {kind.__name__}, got {_type_name(type(value))})")
    if isinstance(value, kind):
        error.add_note(_SUBCLASS_NOTE)
    raise error


def _integer(name, value):
    if type(value) is int:
        return value
    t = type(value)
    if not (hasattr(t, "__index__") or hasattr(t, "__int__") or hasattr(t, "__float__")
            or isinstance(value, complex)):
        raise TypeError(f"Argument '{name}' has incorrect type (expected int, got {_type_name(t)})")
    return int(value)


def _real(value):
    # A float as C code takes one (its __float__, else __index__), which
    # float() is not: it would also parse a string. fsum of one item is
    # exactly that conversion.
    if type(value) is float:
        return value
    return math.fsum((value,))


def _list_or_none(value):
    if value is not None and type(value) is not list:
        raise TypeError(f"Expected list, got {_type_name(type(value))}")
    return value


def _first_of_pair(pair):
    # The fallback's pair, unpacked with the texts the module gives.
    try:
        items = iter(pair)
    except TypeError:
        t = type(pair)
        if hasattr(t, "__iter__") or hasattr(t, "__getitem__"):
            raise
        items = None
    if items is None:
        raise TypeError(f"cannot unpack non-iterable {_type_name(type(pair))} object")
    got = []
    for item in items:
        got.append(item)
        if len(got) == 3:
            raise ValueError("too many values to unpack (expected 2)")
    if len(got) < 2:
        raise ValueError(f"need more than {len(got)} value{'' if len(got) == 1 else 's'} to unpack")
    return got[0]


# ---------------------------------------------------------------- the buffer count on failure paths


def _recount(engine, left=None, before=None):
    """After a failure that came between a change of the buffer and the count
    that goes with it: the count is made from what the buffer holds; when
    even that fails, ``left`` (the count a cut leaves) is stored, provided
    the buffer is no longer the list whose ``id`` is ``before`` (only its
    id is kept, so that no list is held past its use). Nothing raised here
    gets out."""
    try:
        buffer = engine.audio_buffer
    except BaseException:
        return
    try:
        total = sum(len(c) for c in buffer)
    except BaseException:
        if left is None or id(buffer) == before:
            return
        total = left
    try:
        engine._buffer_total = total
    except BaseException:
        pass


# ---------------------------------------------------------------- the adapter


class _Zorvan3ASR17BMixin:
    """Toolkit adapter shared by both engines: the model cache, loading, the
    transcription call and the result conversion."""

    _funasr_model_cache: Dict[str, Any] = {}
    _funasr_cache_lock = threading.Lock()

    @classmethod
    def _get_or_create_funasr_model(cls, config: Dict[str, Any]) -> Any:
        _exact("config", config, dict)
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

    @classmethod
    def clear_cache_except(cls, keep_key: Optional[str] = None):
        _exact("keep_key", keep_key, str, optional=True)
        with cls._funasr_cache_lock:
            keys_to_remove = [k for k in list(cls._funasr_model_cache.keys()) if k != keep_key]
            for k in keys_to_remove:
                del cls._funasr_model_cache[k]
            if keys_to_remove:
                logger.info(f"Cleared {len(keys_to_remove)} stale FunASR Zorvan3 model cache entries")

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
        logger.info(f"Zorvan3-ASR loaded: dtype={config['dtype']}, ncpu={config['ncpu']}, device={self.device}")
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
        _exact("language", language, str)
        _exact("output_timestamp", output_timestamp, bool, optional=True)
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
                logger.warning(f"FunASR VAD padding error on short audio, falling back to direct inference: {msg}")
                results = _first_of_pair(self._funasr_model.model.inference(
                    data_in=audio, key=["fallback"], language=language, output_timestamp=output_timestamp,
                ))
                return _list_or_none(self._convert_funasr_results(results))
            raise
        return _list_or_none(self._convert_funasr_results(results))

    @staticmethod
    def _convert_funasr_results(funasr_results: List[Dict[str, Any]]) -> List[Dict[str, Any]]:
        _exact("funasr_results", funasr_results, list)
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


# ---------------------------------------------------------------- the engines


class Zorvan3ASR17BOfflineASR(_Zorvan3ASR17BMixin, BaseASR):
    """Whole utterances, one toolkit call each."""

    def __init__(self, dtype: str = "", max_inference_batch_size: int = 32,
                 max_new_tokens: int = 256, ncpu: int = 4, **kwargs):
        max_inference_batch_size = _integer("max_inference_batch_size", max_inference_batch_size)
        max_new_tokens = _integer("max_new_tokens", max_new_tokens)
        ncpu = _integer("ncpu", ncpu)
        _exact("dtype", dtype, str)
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
        _exact("language", language, str)
        lang = language or self.language
        return _list_or_none(self._transcribe_with_funasr(audio, lang))

    def stream_generate(self, audio: np.ndarray, is_final: bool = False,
                        language: str = "zh") -> List[Dict[str, Any]]:
        is_final = bool(is_final)
        _exact("language", language, str)
        return _list_or_none(self.transcribe(audio, language))

    def reset(self):
        pass


class Zorvan3ASR17BStreamASR(_Zorvan3ASR17BMixin, BaseASR):
    """Simulated streaming: fixed segments cut from the buffered chunks, each
    sample transcribed once; a final call transcribes the tail."""

    def __init__(self, dtype: str = "", max_inference_batch_size: int = 32,
                 max_new_tokens: int = 256, streaming_segment_sec: float = 3.0,
                 ncpu: int = 4, **kwargs):
        max_inference_batch_size = _integer("max_inference_batch_size", max_inference_batch_size)
        max_new_tokens = _integer("max_new_tokens", max_new_tokens)
        streaming_segment_sec = _real(streaming_segment_sec)
        ncpu = _integer("ncpu", ncpu)
        _exact("dtype", dtype, str)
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
        # A length of none would keep the segment loop going for ever.
        samples = int(float(streaming_segment_sec) * SAMPLE_RATE)
        if not samples > 0:
            raise ValueError(f"streaming_segment_sec must give a positive segment length, "
                             f"got {float(streaming_segment_sec)!r}")
        self.streaming_segment_samples = samples
        self.audio_buffer: List[np.ndarray] = []
        self._buffer_total = 0
        self.ncpu = ncpu

    def load(self):
        self._load_funasr_model()

    def transcribe(self, audio: np.ndarray, language: str = "zh", **kwargs) -> List[Dict[str, Any]]:
        _exact("language", language, str)
        lang = language or self.language
        return _list_or_none(self._transcribe_with_funasr(audio, lang, output_timestamp=False))

    def _extract_segment(self, n_samples: int) -> tuple:
        n_samples = _integer("n_samples", n_samples)
        collected = []
        collected_len = 0
        idx = 0
        for i, chunk in enumerate(self.audio_buffer):
            need = n_samples - collected_len
            chunk_len = len(chunk)
            if chunk_len <= need:
                collected.append(chunk)
                collected_len += chunk_len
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
        is_final = bool(is_final)
        _exact("language", language, str)
        if getattr(self, "_funasr_model", None) is None:
            self.load()
        audio_f32 = normalize_audio(audio, target_dtype=np.float32)
        n = len(audio_f32)
        if n > 0:
            self.audio_buffer.append(audio_f32)
            try:
                self._buffer_total += n
            except BaseException:
                _recount(self)
                raise
        results = []
        lang = language or self.language
        t0 = time.time()
        # The loop test, `self._buffer_total >= self.streaming_segment_samples
        # and self.audio_buffer`, with what it read kept for a failed cut.
        while True:
            total = self._buffer_total
            needed = self.streaming_segment_samples
            if not total >= needed:
                break
            buffer = self.audio_buffer
            if not buffer:
                break
            before = id(buffer)
            del buffer
            extract = self._extract_segment
            n_samples = self.streaming_segment_samples
            # A host may set the length after construction: one that is no
            # longer positive as an integer would cut nothing, for ever.
            try:
                as_int = n_samples if type(n_samples) is int else int(n_samples)
            except (TypeError, ValueError):
                as_int = None
            if as_int is not None and not as_int > 0:
                raise ValueError(f"streaming_segment_samples must be positive, got {n_samples!r}")
            try:
                segment, self.audio_buffer = extract(n_samples)
                self._buffer_total = sum(len(c) for c in self.audio_buffer)
            except BaseException:
                left = total - needed if type(total) is int and type(needed) is int else None
                _recount(self, left, before)
                raise
            del extract
            if len(segment) > 0:
                results.extend(self._transcribe_with_funasr(segment, lang, output_timestamp=False))
        if is_final and self.audio_buffer:
            tail = np.concatenate(self.audio_buffer) if len(self.audio_buffer) > 1 else self.audio_buffer[0]
            self.audio_buffer = []
            try:
                self._buffer_total = 0
            except BaseException:
                _recount(self)
                raise
            results.extend(self._transcribe_with_funasr(tail, lang, output_timestamp=False))
        elapsed_ms = (time.time() - t0) * 1000
        if elapsed_ms > 1.0 or results:
            logger.debug("Zorvan3ASR17BStreamASR stream_generate time=" + format(elapsed_ms, ".0f")
                         + "ms, chunk=" + str(n) + ", results=" + str(len(results)))
        return results

    def reset(self):
        self.audio_buffer = []
        self._buffer_total = 0
