#!/usr/bin/env python3
"""The live demo: a small web server of the demo host. Its page records
the microphone and streams it over a WebSocket to one
Zorvan3ASR17BStreamASR per connection, showing each segment's text as it
is cut; or uploads a recording, which the offline engine transcribes whole.
The wire protocol and the bounds every client is held to are in
protocol.py.

    python demo/live/server.py --host DIR [--address 127.0.0.1] [--port 8000]
        [--model NAME_OR_FOLDER] [--dtype fp32|bf16|fp16] [--threads N]
        [--calls N] [--max-streams N] [--language CODE]

(scripts/demo.sh --serve lays out the demo host and starts it.)

How the work is shared out. The event loop only moves bytes: every engine
call runs in a worker thread, and each stream's calls go one after another
(a stream has one call in flight at most: an engine takes no lock and is
called from one thread at a time). The pool has one worker for each model
call that runs at once (``--calls``, each on ``--threads`` torch threads;
by default as many as the processors this process may use hold
``--threads``): every thread that calls torch gets a team of ``--threads``
threads of its own, so a worker for every stream would make that many
teams compete for the processors, which measured two to three times as
late at 16 streams. The calls that only buffer a frame take microseconds
and take their turn between the model's. The model is loaded once, through
the module's cache, before the server listens: every engine after the first
finds it there.

A stream's frames wait in a bounded queue; when it is full the server
stops reading that socket, so a model that falls behind holds the client
back instead of growing the server's memory.
"""

import argparse
import asyncio
import json
import os
import socket
import sys
import tempfile
import threading
import time
from collections import deque
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))

import protocol as P  # noqa: E402
import run_demo  # noqa: E402  (the demo's defaults and checks, shared)

UPLOADS_AT_ONCE = 2
STATIC = {
    "/": ("page.html", "text/html; charset=utf-8"),
    "/page.js": ("page.js", "text/javascript; charset=utf-8"),
    "/capture.js": ("capture.js", "text/javascript; charset=utf-8"),
}


class Bad(Exception):
    """A client's input the server does not take: ends its connection with
    ``code`` and the text."""

    def __init__(self, code, text):
        super().__init__(text)
        self.code = code


async def settled(future):
    """Waits until a worker's call is over, whether or not anyone still
    wants its result: an engine is reset only once no call is using it."""
    if future is None or future.done():
        return
    loop = asyncio.get_running_loop()
    over = asyncio.Event()
    future.add_done_callback(lambda _: loop.call_soon_threadsafe(over.set))
    await over.wait()


class Live:
    """The server's state: the settings every engine is made with, the
    worker pool, the streams and uploads open."""

    def __init__(self, zorvan, probe, settings, language, max_streams, workers):
        self.zorvan = zorvan
        self.probe = probe
        self.settings = settings
        self.language = language
        self.max_streams = max_streams
        self.pool = ThreadPoolExecutor(workers, thread_name_prefix="engine")
        self.streams = 0
        self.uploads = 0
        self.engines = 0  # engines made and not yet freed
        self._count = threading.Lock()  # engines are made and freed in workers

    def engine(self, kind):
        """A new engine of ``kind``, loaded: from the module's cache, where
        the model was put before the server began to listen."""
        engine = kind(**self.settings)
        engine.load()
        with self._count:
            self.engines += 1
        return engine

    def freed(self):
        with self._count:
            self.engines -= 1

    def run(self, fn, *args):
        """fn(*args) in a worker; a concurrent future."""
        return self.pool.submit(self._called, fn, args)

    def _called(self, fn, args):
        try:
            return fn(*args)
        finally:
            # The host's stand-in modules record every call they see, with
            # its audio; a server that runs for hours keeps none of them.
            self.probe.events.clear()

    def status(self):
        return {"streams": self.streams, "uploads": self.uploads,
                "engines": self.engines, "max_streams": self.max_streams}


class Stream:
    """One live connection: its engine, its queue, what it has been sent."""

    def __init__(self, live, ws, engine, language):
        self.live = live
        self.ws = ws
        self.engine = engine
        self.language = language
        self.queue = asyncio.Queue(P.QUEUE_FRAMES)
        self.inflight = None
        self.received = 0  # samples
        self.first = None  # when the first frame arrived

    async def call(self, fn, *args):
        self.inflight = self.live.run(fn, *args)
        return await asyncio.wrap_future(self.inflight)

    async def receive(self):
        """Reads frames into the queue until stop (True) or the client goes
        (False); raises Bad for input it does not take."""
        ahead = None
        while True:
            msg = await (ahead or self.ws.receive())
            ahead = None
            if msg["type"] == "websocket.disconnect":
                return False
            data, text = msg.get("bytes"), msg.get("text")
            now = time.perf_counter()
            if data is not None:
                n = len(data)
                if n == 0:
                    raise Bad(P.CLOSE_NOT_AUDIO, P.EMPTY_FRAME)
                if n > P.MAX_FRAME_BYTES:
                    raise Bad(P.CLOSE_TOO_BIG, P.big_frame(n))
                if n % P.BYTES_PER_SAMPLE:
                    raise Bad(P.CLOSE_NOT_AUDIO, P.odd_frame(n))
                if self.first is None:
                    self.first = now
                self.received += n // P.BYTES_PER_SAMPLE
                audio_s, wall_s = self.received / P.SAMPLE_RATE, now - self.first
                if audio_s - wall_s > P.MAX_AHEAD_S:
                    raise Bad(P.CLOSE_POLICY, P.too_fast(audio_s, wall_s))
                if not self.queue.full():
                    self.queue.put_nowait((data, now, self.received))
                    continue
                # The engine is behind. The next message is read while the
                # frame waits (one, and then no more until there is room), so
                # that a client gone meanwhile is seen at once: its stream
                # ends then, not after the engine has worked through what it
                # left.
                ahead = asyncio.ensure_future(self.ws.receive())
                put = asyncio.ensure_future(self.queue.put((data, now, self.received)))
                try:
                    await asyncio.wait({ahead, put}, return_when=asyncio.FIRST_COMPLETED)
                    if ahead.done() and ahead.result()["type"] == "websocket.disconnect":
                        return False
                    await put
                finally:
                    put.cancel()
                    if ahead is not None and not ahead.done() and put.cancelled():
                        ahead.cancel()
                continue
            try:
                said = json.loads(text)
            except (TypeError, ValueError):
                said = None
            if isinstance(said, dict) and said.get("type") == "stop":
                await self.queue.put((None, now, self.received))
                return True
            raise Bad(P.CLOSE_NOT_AUDIO, P.not_audio_text(text or ""))

    async def feed(self):
        """Feeds the engine what the queue holds, in one call per turn, and
        sends each segment as it is cut; after stop, the tail and done."""
        import numpy as np

        seg = self.engine.streaming_segment_samples
        arrivals = deque()  # (samples up to the end of a frame, when it arrived)
        fed = cut = 0
        while True:
            items = [await self.queue.get()]
            while items[-1][0] is not None and not self.queue.empty():
                items.append(self.queue.get_nowait())
            final = items[-1][0] is None
            frames = [d for d, _, _ in items if d is not None]
            arrivals.extend((end, t) for d, t, end in items if d is not None)
            pcm = np.frombuffer(b"".join(frames), dtype="<i2")
            chunk = pcm.astype(np.float32) / 32768.0
            records = await self.call(self.engine.stream_generate, chunk, final, self.language)
            fed += len(chunk)
            new_cuts = fed // seg - cut
            for i, rec in enumerate(records):
                if i < new_cuts:
                    k, end, tail = cut + i, (cut + i + 1) * seg, False
                    # The arrival of the frame that held the segment's last sample.
                    while arrivals and arrivals[0][0] < end:
                        arrivals.popleft()
                    came = arrivals[0][1]
                else:
                    k, end, tail = cut + new_cuts, fed, True
                    came = items[-1][1]  # the stop asked for it
                await self.ws.send_text(json.dumps({
                    "type": "segment", "index": k, "start": k * seg / P.SAMPLE_RATE,
                    "end": end / P.SAMPLE_RATE, "text": rec.get("text", ""),
                    "language": rec.get("language", ""), "tail": tail,
                    "latency": round(time.perf_counter() - came, 4),
                }))
            cut += new_cuts
            if final:
                await self.ws.send_text(json.dumps({"type": "done",
                                                    "duration": fed / P.SAMPLE_RATE}))
                return

    async def serve(self):
        receiving = asyncio.create_task(self.receive())
        feeding = asyncio.create_task(self.feed())
        try:
            await asyncio.wait({receiving, feeding}, return_when=asyncio.FIRST_COMPLETED)
            if not receiving.done():
                # Only a failure ends the feeding before stop has come.
                receiving.cancel()
                e = feeding.exception()
                raise Bad(P.CLOSE_FAILED, f"the engine failed: {type(e).__name__}: {e}")
            if receiving.exception() is not None:
                raise receiving.exception()
            if receiving.result():
                await feeding
                await self.ws.close(P.CLOSE_NORMAL)
            # else: the client has gone; its stream goes with it.
        finally:
            receiving.cancel()
            feeding.cancel()
            await settled(self.inflight)

    async def free(self):
        # The last call is over (serve waited for it): nothing else uses the
        # engine now.
        try:
            await asyncio.wrap_future(self.live.run(self.engine.reset))
        finally:
            self.engine = None
            self.live.freed()


async def refuse(ws, code, text):
    """Says why, then closes; a client already gone hears nothing."""
    try:
        await ws.send_text(json.dumps({"type": "error", "message": text}))
        # A close frame's reason holds 123 bytes.
        await ws.close(code, reason=text.encode()[:120].decode(errors="ignore"))
    except Exception:  # noqa: BLE001 - the socket is gone: nobody to tell
        pass


def make_app(live):
    from starlette.applications import Starlette
    from starlette.responses import JSONResponse, Response
    from starlette.routing import Route, WebSocketRoute

    async def page(request):
        name, kind = STATIC[request.url.path]
        return Response((HERE / name).read_bytes(), media_type=kind,
                        headers={"Cache-Control": "no-store"})

    async def status(request):
        return JSONResponse(live.status())

    async def stream(ws):
        await ws.accept()
        if live.streams >= live.max_streams:
            await refuse(ws, P.CLOSE_BUSY, P.busy(live.max_streams))
            return
        live.streams += 1
        s = None
        try:
            language = ws.query_params.get("language", live.language)
            t = time.perf_counter()
            engine = await asyncio.wrap_future(
                live.run(live.engine, live.zorvan.Zorvan3ASR17BStreamASR))
            s = Stream(live, ws, engine, language)
            await ws.send_text(json.dumps({
                "type": "ready", "load_s": round(time.perf_counter() - t, 4),
                "segment_s": engine.streaming_segment_samples / P.SAMPLE_RATE, **P.bounds(),
            }))
            await s.serve()
        except Bad as e:
            await refuse(ws, e.code, str(e))
        except Exception as e:  # noqa: BLE001 - said to this client; the others go on
            if type(e).__name__ not in ("WebSocketDisconnect", "ClientDisconnected"):
                await refuse(ws, P.CLOSE_FAILED, f"the server failed: {type(e).__name__}: {e}")
        finally:
            if s is not None and s.engine is not None:
                await s.free()
            live.streams -= 1

    async def transcribe(request):
        name = request.query_params.get("name") or "the upload"
        language = request.query_params.get("language", live.language)
        closing = {"Connection": "close"}

        def error(status, text):
            return JSONResponse({"error": text}, status_code=status, headers=closing)

        said = request.headers.get("content-length", "")
        if said.isdigit() and int(said) > P.MAX_UPLOAD_BYTES:
            return error(413, P.upload_too_big(int(said)))
        if live.uploads >= UPLOADS_AT_ONCE:
            return error(503, f"the server is transcribing {UPLOADS_AT_ONCE} files already; "
                              "try again later")
        live.uploads += 1
        try:
            with tempfile.TemporaryDirectory(prefix="zorvan-upload-") as tmp:
                path = Path(tmp) / "upload"
                size = 0
                with open(path, "wb") as f:
                    async for part in request.stream():
                        size += len(part)
                        if size > P.MAX_UPLOAD_BYTES:
                            return error(413, P.upload_too_big(size))
                        f.write(part)
                try:
                    result = await asyncio.wrap_future(
                        live.run(whole_file, live, path, name, language))
                except Bad as e:
                    return error(e.code, str(e).replace(str(path), name))
                return JSONResponse(result)
        finally:
            live.uploads -= 1

    routes = [Route(p, page) for p in STATIC]
    routes += [
        Route("/status", status),
        Route("/transcribe", transcribe, methods=["POST"]),
        WebSocketRoute("/live", stream),
    ]
    return Starlette(routes=routes)


def whole_file(live, path, name, language):
    """In a worker: the upload read, checked and transcribed by an offline
    engine of its own; Bad (an HTTP status) when it is not taken."""
    from recording import Refused, accepted, probe_recording, read_recording

    try:
        seconds = probe_recording(path)
        if seconds > P.MAX_UPLOAD_S:
            raise Bad(413, P.upload_too_long(name, seconds))
        audio, what = read_recording(path)
    except Refused as e:
        raise Bad(400, f"expected an audio file ({accepted()}), got {e}") from None
    engine = live.engine(live.zorvan.Zorvan3ASR17BOfflineASR)
    try:
        t = time.perf_counter()
        records = engine.transcribe(audio, language=language)
        busy_s = time.perf_counter() - t
    finally:
        engine.reset()
        live.freed()
    duration = len(audio) / P.SAMPLE_RATE
    sentences, languages = [], []
    for rec in records:
        if rec.get("language"):
            languages.append(rec["language"])
        found = rec.get("sentence_info")
        if found:
            sentences += [{"start": s["start"] / 1000, "end": s["end"] / 1000, "text": s["text"]}
                          for s in found]
        elif rec.get("text"):
            sentences.append({"start": 0.0, "end": duration, "text": rec["text"]})
    return {"sentences": sentences, "duration": duration, "what": what,
            "language": ", ".join(dict.fromkeys(languages)), "seconds": round(busy_s, 3)}


def processors():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


class _Parser(run_demo._Parser):
    def error(self, message):
        self.exit(run_demo.EXIT_REFUSED, f"serve: {message} (--help lists the options)\n")


def parser():
    ap = _Parser(
        prog="demo.sh --serve",
        description="Serve the live demo: a page that streams the microphone through the "
        "streaming engine and transcribes uploaded files with the offline engine.",
    )
    ap.add_argument("--address", default="127.0.0.1",
                    help="address to listen on (default 127.0.0.1: this machine only)")
    ap.add_argument("--port", type=int, default=8000,
                    help="port to listen on (default 8000; 0 takes a free one)")
    ap.add_argument("--model", default=run_demo.DEFAULT_MODEL, metavar="NAME_OR_FOLDER",
                    help=f"Whisper model, as for the demo (default: {run_demo.DEFAULT_MODEL})")
    ap.add_argument("--dtype", default="auto", choices=["auto", "fp32", "bf16", "fp16"],
                    help="the engines' precision, as for the demo (default auto)")
    cores = processors()
    ap.add_argument("--threads", type=int, default=min(4, cores), metavar="N",
                    help="torch threads of each model call, as for the demo (default: up to 4)")
    ap.add_argument("--calls", type=int, default=None, metavar="N",
                    help="model calls at once (default: the processors this process may use, "
                    "divided by --threads)")
    ap.add_argument("--max-streams", type=int, default=64, metavar="N",
                    help="live streams served at once; more are turned away (default 64)")
    ap.add_argument("--language", default="auto", metavar="CODE",
                    help="language to decode in (default auto: the one heard)")
    ap.add_argument("--device", default="auto", help="the engines' device setting (default auto)")
    # The demo host's folder, which scripts/demo.sh gives: not a user's to set.
    ap.add_argument("--host", type=Path, default=None, help=argparse.SUPPRESS)
    ap.add_argument("-v", "--verbose", action="store_true", help="show the host's log lines")
    ap.add_argument("--check", action="store_true", help=argparse.SUPPRESS)
    return ap


def say_no(text):
    """A refusal: one line, exit status 2, as the demo's."""
    print(f"serve: {text}", file=sys.stderr)
    return run_demo.EXIT_REFUSED


def main(argv=None):
    args = parser().parse_args(argv)
    if args.dtype == "auto":
        args.dtype = "bf16" if run_demo.native_bf16() else "fp32"
    for name in ("threads", "calls", "max_streams"):
        value = getattr(args, name)
        if value is not None and value < 1:
            return say_no(f"--{name.replace('_', '-')} {value}: at least 1")
    if not 0 <= args.port < 65536:
        return say_no(f"--port {args.port}: a port is 0 to 65535")
    if args.calls is None:
        args.calls = max(1, processors() // args.threads)
    try:
        run_demo.check_model(args.model)
    except run_demo.Refusal as e:
        return say_no(e)
    if args.check:
        return 0
    host = args.host
    if host is None or not os.path.isdir(Path(host) / "models"):
        print(f"serve: no demo host at {host}: run scripts/demo.sh --serve", file=sys.stderr)
        return run_demo.EXIT_FAILED

    # Listening first, so that a port in use is said before the model loads;
    # connections made while it loads wait in the backlog.
    try:
        sock = socket.create_server((args.address, args.port), backlog=128)
    except OSError as e:
        return say_no(f"cannot listen on {args.address}:{args.port}: "
                               f"{e.strerror or e}")

    sys.path.insert(0, str(host))
    run_demo.quiet_logging(args.verbose)
    import funasr
    import probe
    import models.zorvan3_asr_17b as zorvan

    funasr.CALLS_AT_ONCE = args.calls
    settings = dict(model=args.model, device=args.device, language=args.language,
                    dtype=args.dtype, ncpu=args.threads)
    live = Live(zorvan, probe, settings, args.language, args.max_streams, args.calls)
    t = time.perf_counter()
    try:
        # Into the module's cache, which keeps it for the engines to come.
        zorvan.Zorvan3ASR17BOfflineASR(**settings).load()
    except funasr.ModelUnavailable as e:
        return say_no(e)
    print(f"Model {args.model}: loaded in {time.perf_counter() - t:.2f} s; {args.dtype}, "
          f"{args.calls} calls at once on {args.threads} threads each", flush=True)

    import uvicorn

    config = uvicorn.Config(
        make_app(live), ws="websockets-sansio", ws_max_size=4 * P.MAX_FRAME_BYTES,
        lifespan="off", access_log=False, log_level="warning", timeout_graceful_shutdown=3,
    )
    where, port = sock.getsockname()[:2]
    shown = f"[{where}]" if ":" in where else where
    print(f"Serving on http://{shown}:{port}/ (Ctrl-C stops it)", flush=True)
    try:
        asyncio.run(uvicorn.Server(config).serve(sockets=[sock]))
    except KeyboardInterrupt:
        pass
    live.pool.shutdown(wait=True, cancel_futures=True)
    print("Stopped.", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
