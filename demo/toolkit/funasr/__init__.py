"""Speech toolkit for the demo: the toolkit facade the module drives, backed
by an offline English recogniser whose acoustic model, dictionary and
language model ship inside its PyPI package.

Only what the module calls is here: ``AutoModel(**kwargs)`` builds a model
object with ``generate(...)`` and an inner ``model.inference(...)``. The
recogniser has one language, so the language keyword is echoed back in the
result and otherwise ignored; the speaker keywords are accepted and ignored.
Nothing is fetched at run time: the model files are read from the installed
package, once, when the model object is built.
"""

import os
import re
import threading

import numpy as np
import pocketsphinx

__all__ = ["AutoModel"]

SAMPLE_RATE = 16000

# The decoder emits these for silence, breath and noise; they are no words.
_NON_WORDS = {"<s>", "</s>", "<sil>"}
# Alternative pronunciations come back as "word(2)".
_VARIANT = re.compile(r"\(\d+\)$")
# A pause at least this long between two words ends a sentence.
_SENTENCE_GAP_MS = 200


def _model_files():
    # Taken from the package folder itself rather than from the recogniser's
    # own lookup, which an environment variable can point elsewhere.
    base = os.path.join(os.path.dirname(pocketsphinx.__file__), "model", "en-us")
    files = {
        "hmm": os.path.join(base, "en-us"),
        "lm": os.path.join(base, "en-us.lm.bin"),
        "dict": os.path.join(base, "cmudict-en-us.dict"),
    }
    for path in files.values():
        if not os.path.exists(path):
            raise FileNotFoundError(f"recogniser model file missing from its package: {path}")
    return files


def _to_pcm16(audio):
    a = np.asarray(audio)
    if a.ndim != 1:
        raise ValueError(f"expected 1-D mono audio, got an array of shape {a.shape}")
    if not np.issubdtype(a.dtype, np.floating):
        raise TypeError(f"expected float audio in [-1, 1], got dtype {a.dtype}")
    a = np.clip(a.astype(np.float32, copy=False), -1.0, 1.0)
    return (a * 32767.0).astype("<i2").tobytes()


class _Recogniser:
    """One decoder, loaded once; a lock keeps callers on several threads
    from interleaving utterances in it."""

    def __init__(self):
        # Each call is a whole utterance: normalise over that utterance
        # rather than carry a running mean over from the previous one.
        self._decoder = pocketsphinx.Decoder(
            samprate=SAMPLE_RATE, cmn="batch", loglevel="FATAL", **_model_files()
        )
        self._ms_per_frame = 1000 // int(self._decoder.config["frate"])
        self._lock = threading.Lock()

    def words(self, audio):
        """Recognise one utterance: a list of (word, start_ms, end_ms)."""
        pcm = _to_pcm16(audio)
        if not pcm:
            return []
        with self._lock:
            d = self._decoder
            # The front end otherwise keeps state from the last utterance,
            # and the same audio would come out differently depending on
            # what was recognised before it.
            d.reinit_feat()
            d.start_utt()
            d.process_raw(pcm, no_search=False, full_utt=True)
            d.end_utt()
            if d.hyp() is None:
                return []
            out = []
            for seg in d.seg():
                w = seg.word
                if w in _NON_WORDS or w.startswith("[") or w.startswith("++"):
                    continue
                out.append(
                    (
                        _VARIANT.sub("", w),
                        seg.start_frame * self._ms_per_frame,
                        (seg.end_frame + 1) * self._ms_per_frame,
                    )
                )
            return out


def _result(words, language, output_timestamp):
    res = {
        "text": " ".join(w for w, _, _ in words),
        "language": language if language else "en",
    }
    if output_timestamp and words:
        res["timestamp"] = [[s, e] for _, s, e in words]
        sentences = []
        cur = []
        for word in words:
            if cur and word[1] - cur[-1][2] >= _SENTENCE_GAP_MS:
                sentences.append(cur)
                cur = []
            cur.append(word)
        sentences.append(cur)
        res["sentence_info"] = [
            {
                "text": " ".join(w for w, _, _ in s),
                "start": s[0][1],
                "end": s[-1][2],
                "timestamp": [[a, b] for _, a, b in s],
            }
            for s in sentences
        ]
    return res


class _InnerModel:
    def __init__(self, recogniser):
        self._recogniser = recogniser

    def inference(self, *, data_in, key=None, language=None, output_timestamp=False, **kwargs):
        res = _result(self._recogniser.words(data_in), language, output_timestamp)
        if key:
            res["key"] = key[0]
        return [res], {}


class AutoModel:
    """Toolkit model object. The keyword set (model id, hub, device, aligner
    and the rest) is kept for inspection; the recogniser is the same
    whatever it says."""

    def __init__(self, **kwargs):
        self.kwargs = dict(kwargs)
        self.model = _InnerModel(_Recogniser())

    def generate(self, *, input, language=None, output_timestamp=False, preset_spk_num=None, **kwargs):
        words = self.model._recogniser.words(input)
        return [_result(words, language, output_timestamp)]
