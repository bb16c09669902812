"""Audio helpers of the host application (test stand-in)."""

import numpy as np

import probe


# The host documents the audio as the one positional argument and the dtype
# as a keyword without default: the signature holds callers to that.
def normalize_audio(audio, /, *, target_dtype):
    probe.record("normalize_audio", audio, target_dtype)
    hook = probe.hooks.get("normalize_audio")
    if hook is not None:
        return hook(audio, target_dtype=target_dtype)
    a = np.asarray(audio)
    if np.issubdtype(a.dtype, np.integer):
        a = a / 32768.0
    if a.ndim != 1:
        a = a.reshape(-1)
    return a.astype(target_dtype, copy=False)
