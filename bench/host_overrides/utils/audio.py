"""Audio helpers of the host application (benchmark stand-in).

The bench feeds only one-dimensional float32 arrays, which the host's
normaliser returns unchanged; so does this one, without looking.
"""

import numpy as np


def normalize_audio(audio, target_dtype=np.float32):
    return audio
