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

With ZORVAN_TOOLKIT_DEBUG=1 in the environment each decoded window of a
long recording is told on stderr: its no-speech probability, its decoding's
mean log-probability and its text, which is what the guards judge.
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
# Audio whose every 20 ms is quieter than this is silence: not decoded.
SILENCE_DBFS = -60.0
# Sound whose level (of 20 ms at a time) spreads over less than this from
# its quieter tenth to its louder tenth is steady: noise or a hum.
STEADY_DB = 6.0
# Bounds of the guards against invented words beyond Whisper's own (see
# _unheard_before and _unheard_after).
UNHEARD = {"sure_no_speech": 0.9, "no_speech": 0.3, "logprob": -0.6}
# Greedy decoding: as accurate as beam search on clear speech at less than
# half the time, which 3 s streaming segments need.
NUM_BEAMS = 1
# A sentence ends at one of these, or at a pause this long; not at the full
# stop of a title, which belongs to the name after it.
_SENTENCE_END = (".", "?", "!")
_PAUSE_S = 1.0
_TITLES = frozenset(
    "Mr Mrs Ms Mx Messrs Mmes Dr Prof St Mt Ft Rev Fr Sr Jr Hon Gen Col Capt Cmdr Lt Sgt Maj "
    "Gov Sen Rep Pres Supt Insp Mme Mlle".split()
)
# Whisper looks at 30 s at a time; longer audio goes through its own
# long-form decoding, window after window.
_WINDOW_S = 30.0
# Languages written without spaces between words, whose words the
# tokenizer tells apart otherwise.
_NO_SPACES = {"chinese", "japanese", "thai", "lao", "myanmar", "cantonese"}
_DEBUG = bool(os.environ.get("ZORVAN_TOOLKIT_DEBUG"))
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


def _loudness(piece):
    """The level of each 20 ms of ``piece`` in dB of full scale."""
    n = max(len(piece) // 320, 1) * 320
    frames = np.resize(piece, n).reshape(-1, 320) if len(piece) < n else piece[:n].reshape(-1, 320)
    power = np.mean(np.square(frames, dtype=np.float32), axis=1)
    return 10 * np.log10(np.maximum(power, 1e-12))


def _silent(levels):
    """Whether no 20 ms is louder than silence."""
    return float(np.max(levels)) < SILENCE_DBFS


def _steady(levels):
    """Whether the sound that is not silence keeps one level throughout, as
    noise or a hum does: speech rises and falls by tens of dB from syllable
    to syllable and pause to pause."""
    heard = levels[levels >= SILENCE_DBFS]
    if len(heard) < 2:
        return True
    low, high = np.percentile(heard, [10, 90])
    return float(high - low) < STEADY_DB


def _unheard_before(no_speech, steady, one):
    """Whether a window is left out before it is decoded: decoding would
    still find the model's most likely words, "you" or a video's sign-off,
    with a confidence Whisper's log-probability guard lets through. For
    audio of one window (a 3 s segment) the model's own no-speech
    probability decides alone; a window of a long recording, which may
    hold a few words at its end, needs it all but sure. Either way a
    middling one does for steady sound."""
    bound = GUARDS["no_speech_threshold"] if one else UNHEARD["sure_no_speech"]
    return no_speech > bound or (steady and no_speech > UNHEARD["no_speech"])


def _unheard_after(no_speech, logprob, text):
    """Whether a decoded window is left out: Whisper's own rule (no speech
    likely and the decoding unsure) with both bounds drawn in, since on
    noise the model invents words at a middling no-speech probability; and
    a window of punctuation alone, which says nothing."""
    if no_speech > UNHEARD["no_speech"] and logprob < UNHEARD["logprob"]:
        return True
    return not any(c.isalnum() for c in text)


def _ends_sentence(word):
    bare = word.rstrip("\"')]”’")
    if not bare.endswith(_SENTENCE_END):
        return False
    # "Mr." (or "(Dr." and the like) goes with the name that follows.
    return not (bare.endswith(".") and bare[:-1].lstrip("\"'([“‘") in _TITLES)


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
        if _ends_sentence(word[0]):
            close()
    close()
    return out


class _Recogniser:
    """The loaded model, its feature extractor and tokenizer, and the one
    call that runs them, for CALLS_AT_ONCE callers at a time (as it was
    when the model was loaded); callers beyond that wait."""

    def __init__(self, folder, device, dtype, max_new_tokens):
        import torch
        from transformers import WhisperForConditionalGeneration, WhisperProcessor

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
        self._tokenizer = processor.tokenizer
        self._decode = processor.tokenizer.batch_decode
        self._languages = None  # (token ids, code of each), made at the first guess
        self._calls = threading.BoundedSemaphore(max(1, int(CALLS_AT_ONCE)))
        # Word times switch the model's attention for the length of a call
        # (see _windows): such calls go one at a time. Calls beside one run
        # on the plain attention meanwhile, which gives the same text.
        self._word_calls = threading.Lock()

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
        with self._calls, self._torch.inference_mode():
            # The temperature fallback samples: the same audio gives the same
            # text on every call (calls beside each other draw from the one
            # generator torch has, so theirs may differ where it samples).
            self._torch.manual_seed(0)
            if total_s <= _WINDOW_S and not words:
                text, found = self._short_text(audio, language)
            elif words:
                with self._word_calls:
                    text, found, spoken = self._windows(audio, total_s, language, words, progress)
            else:
                text, found, spoken = self._windows(audio, total_s, language, words, progress)
        if progress is not None:
            progress(total_s, total_s)
        if not text:
            return "", "", []
        return text, found, (spoken if words else [])

    def _kwargs(self, language):
        kwargs = {k: v for k, v in GUARDS.items() if k != "no_speech_threshold"}
        kwargs.update(num_beams=NUM_BEAMS, max_new_tokens=self.max_new_tokens, language=language)
        return kwargs

    def _short_text(self, audio, language):
        # One window without word times (a streaming segment): decoded
        # without timestamps, the way Whisper reads a short utterance.
        window = self._window(audio)
        if window is None or _unheard_before(*window[4:], one=True):
            return "", ""
        feats, _, encoded, found, _, _ = window
        ids = self.model.generate(
            input_features=feats, encoder_outputs=encoded,
            **self._kwargs(language if language and language != "auto" else found),
        )
        return self._decode(ids, skip_special_tokens=True)[0].strip(), found

    def _window(self, piece):
        """(features, attention mask, encoding, language heard, no-speech
        probability, whether its sound is steady) of one window of at most
        30 s, the language and the probability from the model's first
        decoding step; None for a window without a sound louder than
        silence, which is not decoded at all."""
        torch = self._torch
        levels = _loudness(piece)
        if _silent(levels):
            return None
        got = self._extract(
            piece, sampling_rate=SAMPLE_RATE, return_tensors="pt", return_attention_mask=True
        )
        feats = got.input_features.to(self.device, self.dtype)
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
        found = codes[ids[int(torch.argmax(probs[ids]))]]
        mask = got.attention_mask.to(self.device)
        return feats, mask, encoded, found, no_speech, _steady(levels)

    def _avg_logprob(self, result):
        """The mean log-probability of the tokens one decoding chose."""
        scores = self._torch.stack(result["scores"]).float().log_softmax(-1)
        chosen = result["sequences"][-scores.shape[0]:]
        return float(scores.gather(-1, chosen[:, None]).mean())

    def _windows(self, audio, total_s, language, words, progress):
        """Whisper's own long-form decoding, one 30 s window at a time: each
        window is decoded with its timestamps (the last one tells where the
        next window starts: after the last complete segment), its words and
        their times are taken, and all the window needed goes before the
        next one, so that a long recording costs no more memory than a
        short one. Returns (text, language, words)."""
        step = int(_WINDOW_S * SAMPLE_RATE)
        frame = SAMPLE_RATE // 100  # a feature frame; timestamps count 2 of them
        ts_begin = self.model.generation_config.no_timestamps_token_id + 1
        eos = self.model.generation_config.eos_token_id
        fixed = language if language and language != "auto" else None
        one = len(audio) <= step
        found, tokens, spoken = "", [], []
        # Word times are read from the cross-attention weights, for which
        # generate switches the model to its plain attention for good; the
        # fused one is twice as fast for everything else. Only a call with
        # word times (one at a time, under _word_calls) switches it back: a call
        # beside it would otherwise put back what it found mid-switch.
        config = self.model.model.config
        fused = config._attn_implementation
        seek = 0
        try:
            while seek < len(audio):
                if progress is not None:
                    progress(seek / SAMPLE_RATE, total_s)
                piece = audio[seek : seek + step]
                window = self._window(piece)
                if window is None or _unheard_before(*window[4:], one=one):
                    seek += len(piece)
                    continue
                heard, no_speech = window[3], window[4]
                ids, times, logprob = self._decode_window(window, fixed or found or heard, words)
                del window
                advance = len(piece)
                if len(piece) == step and len(ids) >= 2 and min(ids[-2:]) >= ts_begin:
                    # The window ends inside a segment: the next one starts
                    # where the last complete segment ended.
                    end = (ids[-2] - ts_begin) * 2 * frame
                    if end > 0:
                        advance = min(end, len(piece))
                seek += advance
                text = self._decode([ids], skip_special_tokens=True)[0]
                if _DEBUG:
                    _say(f"window {(seek - advance) / SAMPLE_RATE:.2f} s + "
                         f"{len(piece) / SAMPLE_RATE:.2f} s: no-speech {no_speech:.3f}, "
                         f"log-probability {logprob:.3f}, {text[:60]!r}")
                if _unheard_after(no_speech, logprob, text):
                    continue
                # The language of the first window with speech in it.
                found = found or heard
                tokens += [t for t in ids if t < eos]
                if words:
                    spoken += self._words(ids, times, (seek - advance) / SAMPLE_RATE, total_s,
                                          fixed or found, eos)
        finally:
            if words:
                config._attn_implementation = fused
        if words:
            return " ".join(w for w, _, _ in spoken), found, spoken
        return self._decode([tokens], skip_special_tokens=True)[0].strip(), found, []

    def _decode_window(self, window, language, words):
        """(tokens, their times in s from the window's start, the mean
        log-probability) of one window, decoded with its timestamps. Only
        these plain values leave: the decoding's tensors (its scores, and
        its attentions for word times) go with this call."""
        feats, mask, encoded = window[:3]
        out = self.model.generate(
            input_features=feats, attention_mask=mask, encoder_outputs=encoded,
            return_timestamps=True, return_segments=True, return_token_timestamps=words,
            **self._kwargs(language),
            # One pass over this window: where the next one starts is
            # decided by the caller, not by generate, which would decode the
            # same features again from the last segment's end.
            force_unique_generate_call=True,
        )
        segments = out["segments"][0]
        ids, times = [], []
        for segment in segments:
            ids += segment["tokens"].tolist()
            if words:
                times += segment["token_timestamps"].tolist()
        logprob = self._avg_logprob(segments[0]["result"]) if segments else 0.0
        return ids, times, logprob

    def _words(self, ids, times, offset_s, total_s, language, eos):
        """The words of one window with their times, as spoken: the pieces
        the tokenizer splits at punctuation are joined again where no space
        parts them (7 o'clock, ill-disposed)."""
        from transformers.models.whisper.tokenization_whisper import (
            LANGUAGES,
            _combine_tokens_into_words,
        )

        text_ids, spans = [], []
        for i, t in enumerate(ids):
            if t < eos:
                # A token runs from the time of the one before it to its own.
                text_ids.append(t)
                spans.append((times[i - 1] if i else 0.0, times[i]))
        if not text_ids:
            return []
        name = LANGUAGES.get(language, "english")
        found, _, indices = _combine_tokens_into_words(self._tokenizer, text_ids, name)
        spaced = name not in _NO_SPACES
        out = []
        for text, idx in zip(found, indices):
            a, b = spans[idx[0]][0] + offset_s, spans[idx[-1]][1] + offset_s
            if out and spaced and not text.startswith(" "):
                w, a0, _ = out[-1]
                out[-1] = (w + text, a0, b)
                continue
            out.append((text, a, b))
        out = [(text.strip(), a, max(a, b)) for text, a, b in out if text.strip()]
        if not out:
            return []
        # The alignment gives a word next to a silence or noise that as
        # well (the first or last word of a window, or of a sentence,
        # often): such a word is cut to twice the usual length of a word
        # at that side, as Whisper's authors do.
        longest = 2 * min(0.7, float(np.median([b - a for _, a, b in out])))
        spoken = []
        for k, (text, a, b) in enumerate(out):
            if b - a > longest and (k == 0 or _ends_sentence(out[k - 1][0])):
                a = b - longest
            if b - a > longest and (k == len(out) - 1 or _ends_sentence(text)):
                b = a + longest
            a, b = min(a, total_s), min(b, total_s)
            spoken.append((text, a, b))
        return spoken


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
