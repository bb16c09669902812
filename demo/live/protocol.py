"""The live demo's wire protocol: what a client sends, what the server
answers, and the bounds it holds every client to. The server, the page
(page.js keeps the same names), the tests and the benchmark take it from
here.

A live stream is one WebSocket at ``/live`` (``?language=en`` to decode in
one language; the recogniser's guess by default).

Client to server:

- binary frames: audio, 16 kHz mono, 16-bit signed little-endian PCM, whole
  samples, 1 to ``MAX_FRAME_SAMPLES`` of them (about 100 ms, 1600 samples,
  is what the page sends);
- one text frame ``{"type": "stop"}`` at the end: the server transcribes
  the tail, says ``done`` and closes.

Server to client, text frames of JSON:

- ``{"type": "ready", ...}`` once the stream's engine is ready, with the
  bounds below;
- ``{"type": "segment", "index": k, "start": s, "end": s, "text": ...,
  "language": ..., "tail": false, "latency": s}`` for every segment as it is
  cut, in order, and for the tail (``"tail": true``) after stop; times in
  seconds of the stream's audio; ``latency`` is the time from the arrival
  of the segment's last sample to this message leaving the server;
- ``{"type": "done", "duration": s}`` after the tail, then a normal close;
- ``{"type": "error", "message": ...}`` when the server ends the stream
  (bad input, a stream too many, a failure), then a close with the code
  that fits it. Nothing already sent is taken back.

A file goes whole, as the body of ``POST /transcribe`` (``?language=``,
``?name=`` for the file's name in messages); the answer is JSON:
``{"sentences": [{"start": s, "end": s, "text": ...}], "duration": s,
"what": ..., "language": ...}``, or ``{"error": ...}`` with status 400
(not audio), 413 (too large or too long) or 503 (server busy).
"""

import json

SAMPLE_RATE = 16000
ENCODING = "pcm_s16le"
BYTES_PER_SAMPLE = 2
FRAME_SAMPLES = 1600  # what the page sends: 100 ms

MAX_FRAME_SAMPLES = SAMPLE_RATE  # 1 s in one frame
MAX_FRAME_BYTES = MAX_FRAME_SAMPLES * BYTES_PER_SAMPLE
# How far ahead of the clock a sender may be: the audio received, against
# the time since its first frame arrived. A live source is never ahead by
# more than its first frame and a little jitter; a file sent at once is.
MAX_AHEAD_S = 2.0
# Frames waiting for a stream's engine: when they are this many the server
# reads no more from that socket until the engine catches up, so a slow
# model holds back the client (through the socket) instead of growing the
# server's memory.
QUEUE_FRAMES = 32

MAX_UPLOAD_BYTES = 64 * 1024 * 1024
MAX_UPLOAD_S = 300.0

# Close codes (RFC 6455): normal, unsupported data, policy violation,
# message too big, internal error, try again later.
CLOSE_NORMAL = 1000
CLOSE_NOT_AUDIO = 1003
CLOSE_POLICY = 1008
CLOSE_TOO_BIG = 1009
CLOSE_FAILED = 1011
CLOSE_BUSY = 1013


def bounds():
    """The bounds, as the ready message states them."""
    return {
        "sample_rate": SAMPLE_RATE,
        "encoding": ENCODING,
        "frame_samples": FRAME_SAMPLES,
        "max_frame_bytes": MAX_FRAME_BYTES,
        "max_ahead_s": MAX_AHEAD_S,
    }


# ---- the texts of the server's refusals ------------------------------------

def not_audio_text(text):
    shown = text if len(text) <= 40 else text[:40] + "..."
    return (f"expected audio (binary frames of {ENCODING} samples) or "
            f'{{"type": "stop"}}, got the text frame {json.dumps(shown)}')


def odd_frame(n):
    return (f"an audio frame of {n} bytes is not a whole number of "
            f"{BYTES_PER_SAMPLE}-byte samples")


EMPTY_FRAME = "an audio frame holds no samples"


def big_frame(n):
    return (f"an audio frame of {n} bytes is over the limit of {MAX_FRAME_BYTES} bytes "
            f"({MAX_FRAME_SAMPLES / SAMPLE_RATE:g} s)")


def too_fast(audio_s, wall_s):
    return (f"audio is arriving faster than real time: {audio_s:.1f} s of audio in "
            f"{wall_s:.1f} s, more than the bound of {MAX_AHEAD_S:g} s ahead")


def busy(limit):
    return f"the server is serving its limit of {limit} live streams; try again later"


def upload_too_big(n):
    return (f"the upload of {n} bytes is over the limit of "
            f"{MAX_UPLOAD_BYTES // (1024 * 1024)} MiB")


def upload_too_long(name, seconds):
    return (f"{name} is {seconds:.1f} s long, over the limit of {MAX_UPLOAD_S:g} s "
            "for a file")


# ---- for clients written in Python (the tests, the benchmark) ---------------

def pcm(audio):
    """float samples in [-1, 1] as the bytes of one or more frames."""
    import numpy as np

    clipped = np.clip(np.asarray(audio, dtype=np.float32), -1.0, 1.0)
    return (clipped * 32767.0).round().astype("<i2").tobytes()


STOP = json.dumps({"type": "stop"})
