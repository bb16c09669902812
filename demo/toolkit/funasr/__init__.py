"""Speech toolkit for the demo: the toolkit facade the module drives, backed
by a Whisper speech model run through transformers on torch, loaded by name
from the Hugging Face hub or from a local folder.

Only what the module calls is here: ``AutoModel(**kwargs)`` builds a model
object with ``generate(...)`` and an inner ``model.inference(...)``. The
keywords are taken as a torch toolkit takes them:

- ``model`` names the model on the hub, or ``model_path`` gives its folder
  (the host found a local copy);
- ``device`` is the torch device ("cpu", "cuda", "cuda:1"; "auto" picks a
  GPU when there is one);
- ``bf16=True`` / ``fp16=True`` load the weights as ``torch.bfloat16`` /
  ``torch.float16``, neither means ``torch.float32``;
- ``ncpu`` is the number of torch threads (process-wide, as torch has it);
- ``max_new_tokens`` bounds the tokens decoded for one 30 s window;
- ``max_inference_batch_size`` is kept: inputs are decoded one at a time,
  which for the one array the module passes is all there is;
- ``disable_update=True`` uses the local copy of a hub model whenever there
  is one, without asking the hub whether it changed;
- ``forced_aligner`` is kept, not loaded: the words' times come from the
  recogniser's own alignment of its text with the audio.

Records are shaped as the toolkit's records are: ``text``, the ``language``
the recogniser detected (a code such as "en"), and with
``output_timestamp=True`` the words' ``timestamp`` ([start, end] in ms each)
and ``sentence_info`` (sentences with ``start``/``end`` in ms).

A model that cannot be had (no hub and no local copy, a name the hub does
not know, a folder that holds no model) raises ``ModelUnavailable``, whose
text is one line naming it.
"""

import json
import os
import sys
import threading
import time

import numpy as np

__all__ = ["AutoModel", "ModelUnavailable"]

SAMPLE_RATE = 16000

# The recogniser's guards against inventing words where there are none, as
# the model's authors use them: a window whose no-speech probability is high
# and whose decoding is unsure is left empty; one whose decoding is unsure or
# repeats itself (its text compresses too well) is decoded again at a higher
# temperature, up to 1.0.
GUARDS = {
    "no_speech_threshold": 0.6,
    "logprob_threshold": -1.0,
    "compression_ratio_threshold": 1.35,  # on token ids, as transformers computes it
    "temperature": (0.0, 0.2, 0.4, 0.6, 0.8, 1.0),
}
# Greedy decoding: as accurate as beam search on clear speech at less than
# half the time, which 3 s streaming segments need.
NUM_BEAMS = 1
# A sentence ends at one of these, or at a pause this long.
_SENTENCE_END = (".", "?", "!")
_PAUSE_S = 1.0
# Whisper looks at 30 s at a time; longer audio goes through its own
# long-form decoding, window after window.
_WINDOW_S = 30.0
# How many calls may run the model at once, each on the ncpu threads torch
# was given. One by default: a single caller is fastest with all its threads
# to itself. A host serving many streams sets more before it loads the model
# (the live demo server sets processors // ncpu): a small model does not
# keep many threads busy in one call, so several calls on few threads each
# get through several times as much audio as one call on them all.
CALLS_AT_ONCE = 1


class ModelUnavailable(OSError):
    """The model cannot be had; the text is one line naming it."""


def _quiet():
    # transformers warns on every call about settings it has chosen for the
    # caller; the toolkit has chosen them knowingly.
    import transformers

    transformers.logging.set_verbosity_error()
    transformers.utils.logging.disable_progress_bar()


def _torch_device(torch, device):
    name = "auto" if device in (None, "") else str(device)
    if name == "auto":
        return torch.device("cuda" if torch.cuda.is_available() else "cpu")
    dev = torch.device(name)
    if dev.type == "cuda" and not torch.cuda.is_available():
        raise ValueError(f"device {name}: torch sees no GPU here")
    return dev


def _dtype(torch, fp16, bf16):
    if bf16:
        return torch.bfloat16
    if fp16:
        return torch.float16
    return torch.float32


def _say(text):
    print(f"[funasr] {text}", file=sys.stderr, flush=True)


def _model_kind(config, said, verb):
    """Checks that config.json names a Whisper model; ``said`` is how the
    model is named in a refusal."""
    try:
        with open(config, encoding="utf-8") as f:
            kind = json.load(f).get("model_type", "")
    except (OSError, ValueError) as e:
        raise ModelUnavailable(f"{said}: config.json cannot be read ({e})") from None
    if kind != "whisper":
        raise ModelUnavailable(
            f"{said} {verb} a {kind or 'unnamed'} model, not a Whisper speech model"
        )


def _folder_model(path):
    """Checks that the folder holds a Whisper model; returns the path."""
    config = os.path.join(path, "config.json")
    if not os.path.isfile(config):
        raise ModelUnavailable(f"model folder {path} holds no model (no config.json)")
    _model_kind(config, f"model folder {path}", "holds")
    return path


def _hub_model(name, disable_update):
    """The local folder of hub model ``name``, fetched when needed."""
    from huggingface_hub import HfApi, snapshot_download
    from huggingface_hub.errors import (
        GatedRepoError,
        HfHubHTTPError,
        LocalEntryNotFoundError,
        RepositoryNotFoundError,
    )

    # Weights, configuration and tokenizer; not the other frameworks' copies.
    patterns = ["*.json", "*.safetensors", "*.txt", "*.model"]
    if disable_update:
        try:
            folder = snapshot_download(name, allow_patterns=patterns, local_files_only=True)
            if os.path.isfile(os.path.join(folder, "config.json")):
                _model_kind(os.path.join(folder, "config.json"), f"model {name}", "is")
                return folder
        except (LocalEntryNotFoundError, FileNotFoundError):
            pass
        except ValueError as e:
            # An id the hub cannot take at all, such as one with spaces.
            raise ModelUnavailable(f"model {name}: not a model name ({_first_line(e)})") from None
    # Asked first, so that a name the hub does not know is told apart from a
    # hub that cannot be reached.
    try:
        HfApi().model_info(name)
    except (RepositoryNotFoundError, GatedRepoError):
        raise ModelUnavailable(f"model {name}: the hub has no such model") from None
    except HfHubHTTPError as e:
        code = getattr(getattr(e, "response", None), "status_code", None)
        if code in (401, 403, 404):
            raise ModelUnavailable(f"model {name}: the hub has no such model ({code})") from None
        raise ModelUnavailable(f"model {name}: the hub refused it ({code or _first_line(e)})") from None
    except ValueError as e:
        raise ModelUnavailable(f"model {name}: not a model name ({_first_line(e)})") from None
    except Exception as e:  # noqa: BLE001 - no connection, offline mode, a time-out
        raise ModelUnavailable(
            f"model {name}: the hub cannot be reached ({type(e).__name__}) "
            "and there is no local copy"
        ) from None
    from huggingface_hub.utils import disable_progress_bars, enable_progress_bars

    try:
        # What kind of model it is, before its weights are fetched.
        disable_progress_bars()
        head = snapshot_download(name, allow_patterns=["config.json"])
    except Exception as e:  # noqa: BLE001 - whatever broke the download, said in one line
        raise ModelUnavailable(f"model {name}: the download failed ({_first_line(e)})") from None
    config = os.path.join(head, "config.json")
    if not os.path.isfile(config):
        raise ModelUnavailable(f"model {name} holds no model (no config.json)")
    _model_kind(config, f"model {name}", "is")
    _say(f"fetching {name} from the Hugging Face hub (once; then kept in its local cache)")
    # A progress bar on a terminal; in a log, the line above.
    if sys.stderr.isatty():
        enable_progress_bars()
    try:
        return snapshot_download(name, allow_patterns=patterns)
    except Exception as e:  # noqa: BLE001 - whatever broke the download, said in one line
        raise ModelUnavailable(f"model {name}: the download failed ({_first_line(e)})") from None


def _first_line(e):
    text = str(e).strip()
    return text.splitlines()[0] if text else type(e).__name__


def _ms(seconds):
    return int(round(seconds * 1000))


def _sentences(words):
    """words: (text, start_s, end_s). Sentences as the toolkit gives them."""
    out, cur = [], []

    def close():
        if cur:
            out.append(
                {
                    "text": " ".join(w for w, _, _ in cur),
                    "start": _ms(cur[0][1]),
                    "end": _ms(cur[-1][2]),
                    "timestamp": [[_ms(a), _ms(b)] for _, a, b in cur],
                }
            )
            cur.clear()

    for word in words:
        if cur and word[1] - cur[-1][2] >= _PAUSE_S:
            close()
        cur.append(word)
        if word[0].rstrip("\"')]").endswith(_SENTENCE_END):
            close()
    close()
    return out


class _Recogniser:
    """The loaded model, its feature extractor and tokenizer, and the one
    call that runs them, for CALLS_AT_ONCE callers at a time (as it was
    when the model was loaded); callers beyond that wait."""

    def __init__(self, folder, device, dtype, max_new_tokens):
        import torch
        from transformers import (
            AutomaticSpeechRecognitionPipeline,
            WhisperForConditionalGeneration,
            WhisperProcessor,
        )

        self._torch = torch
        try:
            processor = WhisperProcessor.from_pretrained(folder)
            model = WhisperForConditionalGeneration.from_pretrained(folder, dtype=dtype)
        except OSError as e:
            raise ModelUnavailable(f"model {folder}: {str(e).splitlines()[0]}") from None
        model.to(device).eval()
        self.model = model
        self.device = device
        self.dtype = dtype
        self.max_new_tokens = max_new_tokens
        self._extract = processor.feature_extractor
        self._decode = processor.tokenizer.batch_decode
        self._languages = None  # (token ids, code of each), made at the first guess
        self._pipe = AutomaticSpeechRecognitionPipeline(
            model=model,
            tokenizer=processor.tokenizer,
            feature_extractor=processor.feature_extractor,
            device=device,
            dtype=dtype,
        )
        self._calls = threading.BoundedSemaphore(max(1, int(CALLS_AT_ONCE)))
        # Word times switch the model's attention for the length of a call
        # (see _with_words): such calls go one at a time. Calls beside one
        # run on the plain attention meanwhile, which gives the same text.
        self._words = threading.Lock()

    def run(self, audio, language, words, progress):
        """One utterance: (text, language code, [(word, start_s, end_s)])."""
        audio = np.asarray(audio)
        if audio.ndim != 1:
            raise ValueError(f"expected 1-D mono audio, got an array of shape {audio.shape}")
        if not np.issubdtype(audio.dtype, np.floating):
            raise TypeError(f"expected float audio in [-1, 1], got dtype {audio.dtype}")
        audio = audio.astype(np.float32, copy=False)
        if len(audio) == 0:
            return "", "", []
        total_s = len(audio) / SAMPLE_RATE
        short = total_s <= _WINDOW_S
        with self._calls, self._torch.inference_mode():
            found, no_speech, feats = self._first_step(audio)
            if short and no_speech > GUARDS["no_speech_threshold"]:
                # The model itself says there is no speech here. Decoding
                # would still find its most likely words, often "you" or a
                # video's sign-off on silence and noise, with a confidence
                # that the log-probability guard lets through.
                return "", "", []
            kwargs = dict(
                GUARDS, num_beams=NUM_BEAMS, max_new_tokens=self.max_new_tokens,
                # Decoded in the caller's language, else in the one heard.
                language=language if language and language != "auto" else found,
            )
            if progress is not None:
                # Frames of the features: 100 a second.
                kwargs["monitor_progress"] = lambda p: progress(
                    min(float(p[0, 0]) / 100.0, total_s), total_s
                )
            # The temperature fallback samples: the same audio gives the same
            # text on every call (calls beside each other draw from the one
            # generator torch has, so theirs may differ where it samples).
            self._torch.manual_seed(0)
            if words:
                with self._words:
                    text, spoken = self._with_words(audio, total_s, kwargs)
            else:
                text, spoken = self._text(audio, short, feats, kwargs), []
        if progress is not None:
            progress(total_s, total_s)
        return text, (found if text else ""), spoken

    def _text(self, audio, short, feats, kwargs):
        if short:
            # The first step's features of the one window serve again (not
            # its encoding: the temperature fallback encodes anew); the
            # no-speech guard has already been applied to them.
            del kwargs["no_speech_threshold"]
            ids = self.model.generate(input_features=feats, **kwargs)
        else:
            # Beyond one window Whisper decodes with its own timestamps,
            # which is how it finds where the next window starts.
            feats = self._extract(
                audio, sampling_rate=SAMPLE_RATE, return_tensors="pt",
                truncation=False, padding="longest", return_attention_mask=True,
            )
            ids = self.model.generate(
                input_features=feats.input_features.to(self.device, self.dtype),
                attention_mask=feats.attention_mask.to(self.device),
                return_timestamps=True, **kwargs,
            )
            if isinstance(ids, dict):
                ids = ids["sequences"]
        return self._decode(ids, skip_special_tokens=True)[0].strip()

    def _with_words(self, audio, total_s, kwargs):
        # Word times are read from the cross-attention weights, for which
        # generate switches the model to its plain attention for good; the
        # fused one is twice as fast for everything else.
        config = self.model.model.config
        fused = config._attn_implementation
        try:
            out = self._pipe(audio, return_timestamps="word", generate_kwargs=kwargs)
        except ValueError as e:
            # Long audio whose every window the guards left empty: the
            # pipeline has no word times to join.
            if "non-empty list of Tensors" not in str(e):
                raise
            return "", []
        finally:
            config._attn_implementation = fused
        spoken = []
        for c in out.get("chunks") or []:
            w = c["text"].strip()
            if not w:
                continue
            a, b = c["timestamp"]
            a = 0.0 if a is None else float(a)
            b = min(float(b) if b is not None else total_s, total_s)
            spoken.append((w, a, max(a, b)))
        return out.get("text", "").strip(), spoken

    def _first_step(self, audio):
        """(language code, no-speech probability, features) from the
        first window: the model's first decoding step gives both, whatever
        language the caller then has it decode in."""
        torch = self._torch
        head = audio[: int(_WINDOW_S * SAMPLE_RATE)]
        feats = self._extract(head, sampling_rate=SAMPLE_RATE, return_tensors="pt").input_features
        feats = feats.to(self.device, self.dtype)
        encoded = self.model.model.encoder(feats)
        config = self.model.generation_config
        start = torch.tensor([[config.decoder_start_token_id]], device=self.device)
        logits = self.model(encoder_outputs=encoded, decoder_input_ids=start).logits[0, -1]
        probs = logits.float().softmax(-1)
        # The token just before <|notimestamps|> is the no-speech token.
        no_speech = float(probs[config.no_timestamps_token_id - 1])
        if self._languages is None:
            ids = list(config.lang_to_id.values())
            self._languages = ids, {i: t.strip("<|>") for t, i in config.lang_to_id.items()}
        ids, codes = self._languages
        best = ids[int(torch.argmax(probs[ids]))]
        return codes[best], no_speech, feats


def _record(recogniser, audio, language, output_timestamp, progress):
    text, found, words = recogniser.run(audio, language, bool(output_timestamp), progress)
    rec = {"text": text, "language": found}
    if output_timestamp and words:
        rec["timestamp"] = [[_ms(a), _ms(b)] for _, a, b in words]
        rec["sentence_info"] = _sentences(words)
    return rec


def _inputs(data):
    # One array, or a list of them for a batch.
    return list(data) if isinstance(data, (list, tuple)) else [data]


class _InnerModel:
    def __init__(self, owner):
        self._owner = owner

    def inference(self, *, data_in, key=None, language=None, output_timestamp=False, **kwargs):
        t = time.perf_counter()
        owner = self._owner
        results = []
        for i, audio in enumerate(_inputs(data_in)):
            rec = _record(owner._recogniser, audio, language, output_timestamp, owner.progress)
            if key:
                rec["key"] = key[i] if i < len(key) else key[-1]
            results.append(rec)
        return results, {"time_s": time.perf_counter() - t}


class AutoModel:
    """Toolkit model object: the recogniser the keywords name. ``kwargs``
    keeps the keywords as given; ``timings`` says how long importing the
    model stack, fetching and loading took; ``progress``, when set to a
    callable, is told (seconds done, seconds in all) while long audio is
    decoded."""

    def __init__(
        self,
        *,
        model,
        hub=None,
        device="auto",
        disable_update=False,
        max_new_tokens=256,
        max_inference_batch_size=1,
        ncpu=4,
        model_path=None,
        fp16=False,
        bf16=False,
        forced_aligner=None,
        vad_model=None,
        spk_model=None,
        **kwargs,
    ):
        self.kwargs = dict(
            kwargs, model=model, hub=hub, device=device, disable_update=disable_update,
            max_new_tokens=max_new_tokens, max_inference_batch_size=max_inference_batch_size,
            ncpu=ncpu, model_path=model_path, fp16=fp16, bf16=bf16,
            forced_aligner=forced_aligner, vad_model=vad_model, spk_model=spk_model,
        )
        if vad_model or spk_model:
            raise ValueError(
                "this toolkit has no voice-activity or speaker models: "
                "switch speaker diarization off"
            )
        self.forced_aligner = forced_aligner
        self.max_inference_batch_size = int(max_inference_batch_size)
        self.progress = None

        t0 = time.perf_counter()
        import torch

        _quiet()
        t1 = time.perf_counter()
        if ncpu and int(ncpu) > 0:
            torch.set_num_threads(int(ncpu))
        dev = _torch_device(torch, device)
        dtype = _dtype(torch, fp16, bf16)
        # The host's local copy, or a folder named as the model; else the hub.
        local = model_path or (model if os.path.isdir(str(model)) else None)
        self.source = str(local or model)
        if local:
            folder = _folder_model(self.source)
        else:
            folder = _hub_model(self.source, bool(disable_update))
        t2 = time.perf_counter()
        self._recogniser = _Recogniser(folder, dev, dtype, int(max_new_tokens))
        t3 = time.perf_counter()
        self.device = str(dev)
        self.dtype = str(dtype).replace("torch.", "")
        self.threads = torch.get_num_threads()
        self.timings = {"import": t1 - t0, "fetch": t2 - t1, "load": t3 - t2}
        self.model = _InnerModel(self)

    def generate(self, *, input, language=None, output_timestamp=False, preset_spk_num=None, **kwargs):
        # No speaker model, so a preset number of speakers changes nothing.
        return [
            _record(self._recogniser, audio, language, output_timestamp, self.progress)
            for audio in _inputs(input)
        ]
