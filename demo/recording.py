"""Reading a recording for the demo: any file the audio library reads (WAV
of any rate, channel count and sample format, FLAC, Ogg, MP3), mixed down to
mono and resampled to the 16 kHz the engines take, as float32 in [-1, 1].

    audio, what = read_recording(path)
    # what: "44.1 kHz stereo float WAV, resampled to 16 kHz mono"
"""

import contextlib
import re
from pathlib import Path

import numpy as np

SAMPLE_RATE = 16000


class Refused(Exception):
    """The input is not audio the demo takes; the text says what it got."""


# The libraries are imported when a file is read, so that a missing one is
# told as such rather than as an import error of the demo itself.
def _soundfile():
    try:
        import soundfile
    except ImportError as e:
        raise RuntimeError(
            f"the audio reader is not installed ({e}): pip install -r requirements-demo.txt"
        ) from None
    return soundfile


def _soxr():
    try:
        import soxr
    except ImportError as e:
        raise RuntimeError(
            f"the resampler is not installed ({e}): pip install -r requirements-demo.txt"
        ) from None
    return soxr


def accepted():
    """The kinds of file the demo takes, as said in its refusals."""
    kinds = ["WAV", "FLAC", "Ogg/Vorbis"]
    try:
        if "MP3" in _soundfile().available_formats():
            kinds.append("MP3")
    except RuntimeError:
        pass
    return ", ".join(kinds[:-1]) + " or " + kinds[-1]


# How the file's container and sample format are named in the description.
_CONTAINERS = {"WAV": "WAV", "WAVEX": "WAV", "RF64": "WAV", "W64": "WAV", "OGG": "Ogg", "MP3": "MP3"}
_SUBTYPES = {
    "PCM_S8": "8-bit",
    "PCM_U8": "8-bit",
    "PCM_16": "16-bit",
    "PCM_24": "24-bit",
    "PCM_32": "32-bit",
    "FLOAT": "float",
    "DOUBLE": "64-bit float",
    "ULAW": "mu-law",
    "ALAW": "A-law",
    "IMA_ADPCM": "IMA ADPCM",
    "MS_ADPCM": "MS ADPCM",
    "GSM610": "GSM",
    "VORBIS": "Vorbis",
    "OPUS": "Opus",
    "MPEG_LAYER_I": "",
    "MPEG_LAYER_II": "",
    "MPEG_LAYER_III": "",
}


def _rate(hz):
    return f"{hz / 1000:g} kHz"


def _channels(n):
    return {1: "mono", 2: "stereo"}.get(n, f"{n} channels")


def describe(rate, channels, container, subtype):
    """One line: what the file is and what was done to it, e.g.
    "44.1 kHz stereo float WAV, resampled to 16 kHz mono"."""
    kind = _CONTAINERS.get(container, container)
    sample = _SUBTYPES.get(subtype, subtype.replace("_", " "))
    if container == "OGG" and sample:
        # "Ogg Vorbis" reads as the name it goes by, sample format first.
        what = f"{_rate(rate)} {_channels(channels)} {kind} {sample}"
    else:
        what = " ".join(p for p in (_rate(rate), _channels(channels), sample, kind) if p)
    if rate != SAMPLE_RATE:
        done = f"resampled to {_rate(SAMPLE_RATE)}" + (" mono" if channels != 1 else "")
    elif channels != 1:
        done = "mixed down to mono"
    else:
        done = "no resampling needed"
    return f"{what}, {done}"


def _reason(err):
    # libsndfile's text ends in a full stop; it goes inside parentheses here.
    text = (getattr(err, "error_string", "") or str(err)).strip()
    text = re.sub(r"^Error\s*:\s*", "", text).rstrip(".")
    return text or "the reader gives no reason"


def _check_file(path):
    p = Path(path)
    if not p.exists():
        raise Refused(f"no file at {path}")
    if not p.is_file():
        raise Refused(f"{path}, which is not a file")
    try:
        with open(p, "rb") as f:
            head = f.read(1)
    except OSError as e:
        raise Refused(f"{path}, which cannot be read ({e.strerror or e})") from None
    if not head:
        raise Refused(f"{path}, which is empty")
    return p


@contextlib.contextmanager
def _refusing(sf, path):
    """Turns the reader's errors for `path` into the demo's one-line refusals."""
    try:
        yield
    except sf.LibsndfileError as e:
        if e.code == 1:  # SF_ERR_UNRECOGNISED_FORMAT
            raise Refused(f"{path}, which is not audio") from None
        raise Refused(f"{path}, a damaged or unsupported audio file ({_reason(e)})") from None
    except (sf.SoundFileError, RuntimeError, OSError) as e:
        raise Refused(f"{path}, which cannot be read ({_reason(e)})") from None


def probe_recording(path):
    """The recording's length in seconds, from its header alone; Refused
    when the file is not audio the reader takes."""
    p = _check_file(path)
    sf = _soundfile()
    with _refusing(sf, path):
        info = sf.info(str(p))
    return info.frames / info.samplerate if info.samplerate else 0.0


# Frames read at a time: the file is mixed down and resampled as it is
# read, so that a long recording is held once, as the 16 kHz float32 samples
# the engines take (an hour of it is 230 MB), never as the file's own
# samples or a second copy.
_BLOCK = 1 << 16


def _clean(mono):
    # A float file may hold values no sound has; the recogniser would turn
    # them into arbitrary integers, and the resampler would spread them.
    if not np.isfinite(mono).all():
        np.nan_to_num(mono, copy=False, nan=0.0, posinf=1.0, neginf=-1.0)
    return mono


class _Samples:
    """A float32 buffer filled block by block, sized from the header's
    frame count and grown only when the file holds more than it said."""

    def __init__(self, expected):
        self.data = np.empty(max(expected, 1), np.float32)
        self.n = 0

    def put(self, block):
        end = self.n + len(block)
        if end > len(self.data):
            grown = np.empty(max(end, len(self.data) + len(self.data) // 4), np.float32)
            grown[: self.n] = self.data[: self.n]
            self.data = grown
        self.data[self.n : end] = block
        self.n = end

    def samples(self):
        return self.data[: self.n]


def read_recording(path):
    """(float32 mono 16 kHz samples, description) or Refused naming the
    file and what is wrong with it."""
    p = _check_file(path)
    sf = _soundfile()
    with _refusing(sf, path):
        with sf.SoundFile(str(p)) as f:
            rate, channels = f.samplerate, f.channels
            container, subtype = f.format, f.subtype
            resampler = None
            expected = f.frames
            if rate != SAMPLE_RATE:
                resampler = _soxr().ResampleStream(rate, SAMPLE_RATE, 1, dtype="float32",
                                                   quality="HQ")
                expected = -(-f.frames * SAMPLE_RATE // rate) + 64
            out = _Samples(expected)
            try:
                for block in f.blocks(blocksize=_BLOCK, dtype="float32", always_2d=True):
                    # Mixed down as the mean of the channels, so that a
                    # stereo recording of one voice keeps its level.
                    mono = block[:, 0] if channels == 1 else block.mean(axis=1, dtype=np.float32)
                    mono = _clean(np.ascontiguousarray(mono))
                    out.put(resampler.resample_chunk(mono) if resampler else mono)
            except sf.LibsndfileError as e:
                raise Refused(f"{path}, a damaged audio file ({_reason(e)})") from None
            if resampler is not None:
                out.put(resampler.resample_chunk(np.zeros(0, np.float32), last=True))
    return out.samples(), describe(rate, channels, container, subtype)
