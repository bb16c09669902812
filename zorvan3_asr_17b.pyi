"""Zorvan3-ASR-1.7B engines for the host application (type information)."""

import threading
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from models.base_asr import BaseASR

SAMPLE_RATE: int
__test__: Dict[str, Any]

class _Zorvan3ASR17BMixin:
    _funasr_model_cache: Dict[str, Any]
    _funasr_cache_lock: threading.Lock
    _funasr_model: Any
    _is_loaded: bool
    @classmethod
    def _get_or_create_funasr_model(cls, config: Dict[str, Any]) -> Any: ...
    @classmethod
    def clear_cache_except(cls, keep_key: Optional[str] = None) -> None: ...
    def _load_funasr_model(self) -> None: ...
    def _transcribe_with_funasr(
        self, audio: np.ndarray, language: str, output_timestamp: Optional[bool] = None
    ) -> List[Dict[str, Any]]: ...
    @staticmethod
    def _convert_funasr_results(funasr_results: List[Dict[str, Any]]) -> List[Dict[str, Any]]: ...

class Zorvan3ASR17BOfflineASR(_Zorvan3ASR17BMixin, BaseASR):
    dtype: str
    max_inference_batch_size: int
    max_new_tokens: int
    ncpu: int
    def __init__(
        self,
        dtype: str = "",
        max_inference_batch_size: int = 32,
        max_new_tokens: int = 256,
        ncpu: int = 4,
        **kwargs: Any,
    ) -> None: ...
    def load(self) -> None: ...
    def transcribe(
        self, audio: np.ndarray, language: str = "zh", **kwargs: Any
    ) -> List[Dict[str, Any]]: ...
    # Narrower than BaseASR's catch-all (audio_chunk, **kwargs): this is the
    # signature the engines have at run time, and the one the host calls.
    def stream_generate(  # type: ignore[override]
        self, audio: np.ndarray, is_final: bool = False, language: str = "zh"
    ) -> List[Dict[str, Any]]: ...
    def reset(self) -> None: ...

class Zorvan3ASR17BStreamASR(_Zorvan3ASR17BMixin, BaseASR):
    dtype: str
    max_inference_batch_size: int
    max_new_tokens: int
    ncpu: int
    streaming_segment_samples: int
    audio_buffer: List[np.ndarray]
    _buffer_total: int
    def __init__(
        self,
        dtype: str = "",
        max_inference_batch_size: int = 32,
        max_new_tokens: int = 256,
        streaming_segment_sec: float = 3.0,
        ncpu: int = 4,
        **kwargs: Any,
    ) -> None: ...
    def load(self) -> None: ...
    def transcribe(
        self, audio: np.ndarray, language: str = "zh", **kwargs: Any
    ) -> List[Dict[str, Any]]: ...
    def _extract_segment(self, n_samples: int) -> Tuple[np.ndarray, List[np.ndarray]]: ...
    def stream_generate(  # type: ignore[override]
        self, audio: np.ndarray, is_final: bool = False, language: str = "zh"
    ) -> List[Dict[str, Any]]: ...
    def reset(self) -> None: ...
