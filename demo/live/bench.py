#!/usr/bin/env python3
"""The live server's benchmark: how late each segment's text comes, with
N streams of real speech at once, each sent at the pace of speech.

    python demo/live/bench.py --host build/demo-hosts/XXXX
        [--model NAME ...] [--streams 1,4,16,64] [--seconds 24] [--pin 0|2 ...]
        [--json FILE] [--plot FILE.svg]
    python demo/live/bench.py --replot FILE.json --plot FILE.svg

For each model and each processor setting (0: all this process may use;
2: the server pinned to two of them with taskset), it starts the server
(demo/live/server.py, its default threads and calls), then for each N opens
N streams, started evenly over one segment's length (as users come, not all
at once), each sending ``--seconds`` of the held-out recordings (joined,
each stream starting elsewhere in them) in 100 ms frames at real-time pace,
then stop. The clients run outside the pinning.

Latency is taken at the client: from the moment the frame holding a
segment's last sample is sent to the moment that segment's text arrives,
on the same machine (loopback), so that audio held back in the socket while
the server is behind counts too; the server's own figure (``latency`` in
the segment message, from the frame's arrival to the text leaving) is kept
beside it. A segment whose text has not come within ``--grace`` seconds of
the end of its stream counts as infinitely late. Memory per stream is the
growth of the server's resident set from idle to the most it held during
the run, divided by N. Every run is bounded: its streams' length plus the
grace, then it closes what is left.
"""

import argparse
import asyncio
import json
import math
import os
import re
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))

import protocol as P  # noqa: E402

HELDOUT = HERE.parent / "samples" / "heldout"
HELD_S = 1.5  # the p95 latency under which N streams count as held in real time


def speech():
    """The held-out recordings at 16 kHz, joined: what every stream reads."""
    import numpy as np

    from recording import read_recording

    return np.concatenate([read_recording(p)[0] for p in sorted(HELDOUT.glob("*.flac"))])


def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return float("nan")


def start_server(host, model, pin, env, extra=()):
    cmd = [sys.executable, str(HERE / "server.py"), "--host", str(host), "--model", model,
           "--port", "0", "--max-streams", "64", *extra]
    if pin:
        cpus = sorted(os.sched_getaffinity(0))[:pin]
        cmd = ["taskset", "-c", ",".join(map(str, cpus)), *cmd]
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, text=True)
    said = []
    while True:
        line = proc.stdout.readline()
        if not line:
            raise SystemExit("the server did not start:\n" + "".join(said))
        said.append(line)
        if m := re.match(r"Serving on http://127\.0\.0\.1:(\d+)/", line):
            return proc, int(m[1]), said[0].strip()


async def one_stream(port, audio, start, seconds, delay, grace, out):
    from websockets.asyncio.client import connect

    import numpy as np

    n = int(seconds * P.SAMPLE_RATE)
    picked = np.take(audio, np.arange(start, start + n), mode="wrap")
    seg = 3 * P.SAMPLE_RATE
    sent_at = {}  # segment index -> when the frame with its last sample was sent
    got = {}
    errors = []
    await asyncio.sleep(delay)
    async with connect(f"ws://127.0.0.1:{port}/live", max_size=None) as ws:
        ready = json.loads(await ws.recv())
        assert ready["type"] == "ready", ready

        async def listen():
            async for raw in ws:
                msg = json.loads(raw)
                if msg["type"] == "segment" and not msg["tail"]:
                    got[msg["index"]] = (time.perf_counter(), msg["latency"])
                elif msg["type"] == "error":
                    errors.append(msg["message"])
                elif msg["type"] == "done":
                    return

        listening = asyncio.create_task(listen())
        t0 = time.perf_counter()
        for off in range(0, n, P.FRAME_SAMPLES):
            end = min(off + P.FRAME_SAMPLES, n)
            pause = t0 + end / P.SAMPLE_RATE - time.perf_counter()
            if pause > 0:
                await asyncio.sleep(pause)
            await ws.send(P.pcm(picked[off:end]))
            now = time.perf_counter()
            for k in range(off // seg, end // seg):
                if (k + 1) * seg <= end:
                    sent_at.setdefault(k, now)
        await ws.send(P.STOP)
        try:
            await asyncio.wait_for(listening, timeout=grace)
        except asyncio.TimeoutError:
            pass
    for k, sent in sent_at.items():
        if k in got:
            out.append((got[k][0] - sent, got[k][1]))
        else:
            out.append((math.inf, math.inf))
    return errors


def idle(port, timeout=120.0):
    """Waits until the last run's streams have all ended on the server."""
    import urllib.request

    until = time.monotonic() + timeout
    while time.monotonic() < until:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/status", timeout=10) as r:
            if json.load(r)["streams"] == 0:
                return
        time.sleep(0.5)
    raise SystemExit("the server's streams did not end")


def pct(values, q):
    values = sorted(values)
    if not values:
        return float("nan")
    i = min(len(values) - 1, max(0, math.ceil(q * len(values)) - 1))
    return values[i]


async def run_streams(port, pid, audio, n, seconds, grace):
    out, peak = [], [rss_mb(pid)]
    idle = peak[0]
    stop = asyncio.Event()

    async def watch():
        while not stop.is_set():
            peak.append(rss_mb(pid))
            await asyncio.sleep(0.25)

    watching = asyncio.create_task(watch())
    spacing = 3.0 / n
    step = len(audio) // max(n, 1)
    results = await asyncio.gather(
        *(one_stream(port, audio, i * step, seconds, i * spacing, grace, out) for i in range(n)),
        return_exceptions=True,
    )
    stop.set()
    await watching
    errors = []
    for r in results:
        errors += [f"{type(r).__name__}: {r}"] if isinstance(r, BaseException) else r
    client = [c for c, _ in out]
    server = [s for _, s in out]
    return {
        "streams": n, "segments": len(out), "late": sum(math.isinf(c) for c in client),
        "p50": pct(client, 0.5), "p95": pct(client, 0.95), "max": max(client),
        "server_p50": pct(server, 0.5), "server_p95": pct(server, 0.95),
        "rss_idle_mb": round(idle), "rss_peak_mb": round(max(peak)),
        "mb_per_stream": round((max(peak) - idle) / n, 1),
        "errors": errors[:3],
    }


def bench(args):
    env = dict(os.environ)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    audio = speech()
    rows = []
    for model in args.model:
        for pin in args.pin:
            proc, port, loaded = start_server(args.host, model, pin, env, args.server_arg)
            try:
                print(f"{model}, {'pinned to %d' % pin if pin else 'all processors'}: {loaded}",
                      flush=True)
                # The first calls of a model are slower: one stream first, not counted.
                asyncio.run(run_streams(port, proc.pid, audio, 1, 6.0, args.grace))
                for n in args.streams:
                    idle(port)
                    row = asyncio.run(run_streams(port, proc.pid, audio, n, args.seconds,
                                                  args.grace))
                    row.update(model=model, pin=pin, setting=loaded)
                    rows.append(row)
                    print(f"  {n:3d} streams: p50 {row['p50']:.2f} s, p95 {row['p95']:.2f} s, "
                          f"max {row['max']:.2f} s (server p95 {row['server_p95']:.2f} s), "
                          f"{row['late']} of {row['segments']} late, "
                          f"{row['mb_per_stream']} MB a stream, errors {row['errors']}",
                          flush=True)
                    if args.json:
                        Path(args.json).write_text(json.dumps(rows, indent=1))
            finally:
                proc.terminate()
                proc.wait(timeout=30)
    return rows


def held(rows, model, pin):
    ok = [r["streams"] for r in rows if r["model"] == model and r["pin"] == pin
          and r["p95"] < HELD_S and not r["errors"]]
    return max(ok) if ok else 0


def table(rows):
    """The README's table: a row per model and setting, a column per N."""
    ns = sorted({r["streams"] for r in rows})

    def secs(x):
        return "late" if math.isinf(x) else f"{x:.2f}"

    out = ["| model, processors | " + " | ".join(f"{n} streams: p50 / p95" for n in ns)
           + " | held (p95 < 1.5 s) | MB a stream |",
           "|---" * (len(ns) + 3) + "|"]
    for model in dict.fromkeys(r["model"] for r in rows):
        for pin in dict.fromkeys(r["pin"] for r in rows):
            mine = {r["streams"]: r for r in rows if r["model"] == model and r["pin"] == pin}
            if not mine:
                continue
            cells = [f"{secs(mine[n]['p50'])} / {secs(mine[n]['p95'])} s" if n in mine else "–"
                     for n in ns]
            most = mine[max(mine)]
            out.append(f"| {model.split('/')[-1]}, {'2 cores' if pin else 'all cores'} | "
                       + " | ".join(cells) + f" | {held(rows, model, pin)} | "
                       f"{most['mb_per_stream']} |")
    return "\n".join(out)


def plot(rows, path):
    import matplotlib

    matplotlib.use("Agg")
    matplotlib.rcParams["svg.fonttype"] = "none"
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 4.2))
    ceiling = 30.0
    for (model, pin), colour in zip(
        sorted({(r["model"], r["pin"]) for r in rows}), ["C0", "C1", "C2", "C3", "C4", "C5"]
    ):
        mine = sorted((r for r in rows if r["model"] == model and r["pin"] == pin),
                      key=lambda r: r["streams"])
        xs = [r["streams"] for r in mine]
        where = "2 cores" if pin else "all cores"
        name = model.split("/")[-1]
        ax.plot(xs, [min(r["p95"], ceiling) for r in mine], "o-", color=colour,
                label=f"{name}, {where}: p95")
        ax.plot(xs, [min(r["p50"], ceiling) for r in mine], "o--", color=colour, alpha=0.5,
                label=f"{name}, {where}: p50")
    ax.axhline(HELD_S, color="grey", lw=0.8, ls=":")
    ax.text(1, HELD_S * 1.08, f"{HELD_S:g} s: held in real time below", color="grey",
            fontsize=8)
    ax.set_xscale("log", base=2)
    ax.set_yscale("log")
    ax.set_xticks(sorted({r["streams"] for r in rows}))
    ax.get_xaxis().set_major_formatter(matplotlib.ticker.ScalarFormatter())
    ax.set_xlabel("concurrent real-time streams")
    ax.set_ylabel(f"latency of a segment's text, s (late: drawn at {ceiling:g})")
    ax.legend(fontsize=7, ncol=2, loc="upper left")
    ax.grid(True, which="both", alpha=0.2)
    fig.tight_layout()
    fig.savefig(path, metadata={"Date": None} if str(path).endswith(".svg") else None)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--host", type=Path)
    ap.add_argument("--model", action="append",
                    help="a model to run (again for more; default whisper-tiny and whisper-base)")
    ap.add_argument("--streams", default="1,4,16,64")
    ap.add_argument("--seconds", type=float, default=24.0, help="audio per stream (default 24)")
    ap.add_argument("--pin", action="append", type=int,
                    help="0: all processors; 2: the server pinned to two (default both)")
    ap.add_argument("--grace", type=float, default=20.0,
                    help="how long after its end a stream's last texts are waited for")
    ap.add_argument("--server-arg", action="append", default=[], metavar="ARG",
                    help="an argument for the server, such as --server-arg=--calls=1")
    ap.add_argument("--json", help="write the figures here (after every run)")
    ap.add_argument("--plot", help="draw latency against streams here")
    ap.add_argument("--replot", help="draw from a JSON file of figures instead of measuring")
    args = ap.parse_args()
    if args.replot:
        rows = json.loads(Path(args.replot).read_text())
    else:
        if args.host is None:
            ap.error("--host DIR is needed to measure")
        args.model = args.model or ["openai/whisper-tiny", "openai/whisper-base"]
        args.pin = args.pin if args.pin is not None else [0, 2]
        args.streams = [int(n) for n in args.streams.split(",")]
        rows = bench(args)
    print(table(rows))
    if args.plot:
        plot(rows, args.plot)


if __name__ == "__main__":
    main()
