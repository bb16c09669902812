"""Benchmark of the module's own cost, against the same work in plain Python.

Runs in a bench host (scripts/bench.sh lays one out): the stand-in host with
bench/host_overrides/ copied over it, so that the toolkit's `generate` hands
back a prebuilt list, `normalize_audio` returns its input and the logger
drops every line. What is left to measure is the module's own work.

Every figure is the median of several rounds, taken interleaved (module,
baseline, floor, module, baseline, floor, ...), each round long enough to
swamp the timer. The floor is the same sequence of stand-in and NumPy calls
made directly, with every decision taken beforehand: what neither the module
nor the baseline can avoid. "own" is a figure minus its floor.

    python bench/run.py --host build/bench-host            # the table
    python bench/run.py --host ... --cases a,c --rounds 15
    python bench/run.py --host ... --child c module 3      # for a profiler
"""

import argparse
import gc
import json
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
REPO = BENCH_DIR.parent

SR = 16000
CHUNK = 320  # 20 ms
SEGMENT = 48000  # the default segment, 3 s

CASE_TITLES = {
    "a": "offline transcribe, 16000 samples, 1 result",
    "b": "_convert_funasr_results, 1000 results x 5 sentences",
    "c": "stream 600 s in 320-sample chunks",
    "d": "stream 600 s in 100000-sample chunks",
    "e": "_get_or_create_funasr_model, cache hit",
    "f": "transcribe(audio, None) -> TypeError",
    "g": "streams of 60/240/960 s, 320-sample chunks",
}


# ---------------------------------------------------------------- set-up


class Env:
    """The imported module, the baseline and the bench toolkit, in one process."""

    def __init__(self, host):
        host = str(Path(host).resolve())
        if host not in sys.path:
            sys.path.insert(0, host)
        import numpy as np
        import funasr.auto_model as toolkit

        if not hasattr(toolkit, "BenchToolkitModel"):
            raise SystemExit(f"{host} is not a bench host (its funasr has no BenchToolkitModel)")
        import models.zorvan3_asr_17b as mod
        import baseline

        self.np = np
        self.toolkit = toolkit
        self.variants = {"module": mod, "baseline": baseline}
        import models.base_asr as base_asr
        import utils.audio as audio
        import tarsk_asr_log

        import zorvan_floor

        self.floor = zorvan_floor
        self.resolve_device = base_asr.resolve_device
        self.normalize_audio = audio.normalize_audio
        self.logger = tarsk_asr_log.logger

    def results(self, value):
        self.toolkit.BenchToolkitModel.results = value


def one_result():
    ts = [[i * 80, i * 80 + 60] for i in range(12)]
    return [{
        "key": "utt",
        "text": "今天天气很好我们出去走走吧",
        "language": "zh",
        "timestamp": ts,
        "sentence_info": [{
            "text": "今天天气很好我们出去走走吧",
            "start": 0,
            "end": 960,
            "spk": 0,
            "timestamp": ts,
        }],
    }]


def many_results(n=1000, sentences=5):
    """Toolkit results with every shape the conversion meets: some lack a key
    (defaults are taken), some sentences carry their text under "sentence"."""
    out = []
    for i in range(n):
        sents = []
        for j in range(sentences):
            s = {"text": f"第{i}段第{j}句", "start": j * 1000, "end": j * 1000 + 900,
                 "spk": j % 2, "timestamp": [[j * 1000, j * 1000 + 400], [j * 1000 + 400, j * 1000 + 900]]}
            kind = (i + j) % 5
            if kind == 1:
                s["sentence"] = s.pop("text")
            elif kind == 2:
                del s["spk"]
                del s["timestamp"]
            elif kind == 3:
                del s["start"]
                del s["end"]
            elif kind == 4:
                s["text"] = ""
                s["sentence"] = "备用文本"
            sents.append(s)
        r = {"key": f"utt{i}", "text": f"第{i}段", "language": "zh",
             "timestamp": [[k * 100, k * 100 + 80] for k in range(10)], "sentence_info": sents}
        if i % 4 == 3:
            del r["language"]
        out.append(r)
    return out


def chunks_of(np, seconds, size):
    rng = np.random.default_rng(1234)
    audio = (rng.standard_normal(int(seconds * SR)) * 0.1).astype(np.float32)
    return [audio[i:i + size] for i in range(0, len(audio), size)]


# ---------------------------------------------------------------- the floor


def stream_plan(chunks, segment):
    """Replays the buffer's bookkeeping once, beforehand, and returns per
    chunk the NumPy work it leads to: for each segment cut in that call the
    whole chunks it takes, the chunk it splits (or None) and where; then the
    tail on the final call. The floor performs exactly that work."""
    plan = []
    buf = []
    total = 0
    last = len(chunks) - 1
    for i, ch in enumerate(chunks):
        if len(ch):
            buf.append(ch)
            total += len(ch)
        cuts = []
        while total >= segment and buf:
            whole, got = [], 0
            split = None
            for k, c in enumerate(buf):
                need = segment - got
                if len(c) <= need:
                    whole.append(c)
                    got += len(c)
                    if got >= segment:
                        buf = buf[k + 1:]
                        break
                else:
                    split = (c, need)
                    buf = [c[need:]] + buf[k + 1:]
                    break
            else:
                buf = []
            total = sum(len(c) for c in buf)
            cuts.append((whole, split))
        tail = None
        if i == last and buf:
            tail = list(buf)
        plan.append((ch, cuts or None, tail))
    return plan


def make_stream_floor(env, plan, model):
    np = env.np
    normalize = env.normalize_audio
    f32 = np.float32
    concatenate = np.concatenate
    clock = time.time
    debug = env.logger.debug
    generate = model.generate
    msg = "Zorvan3ASR17BStreamASR stream_generate time=0ms, chunk=320, results=1"

    def run(n):
        t0 = time.perf_counter()
        for _ in range(n):
            for ch, cuts, tail in plan:
                a = normalize(ch, target_dtype=f32)
                len(a)
                clock()
                if cuts is None and tail is None:
                    clock()
                    continue
                for whole, split in cuts or ():
                    if split is None:
                        seg = concatenate(whole) if len(whole) > 1 else whole[0]
                    else:
                        src, need = split
                        piece = src[:need]
                        src[need:]
                        seg = concatenate(whole + [piece]) if whole else piece
                    generate(input=seg, language="zh")
                if tail is not None:
                    seg = concatenate(tail) if len(tail) > 1 else tail[0]
                    generate(input=seg, language="zh")
                clock()
                debug(msg)
        return time.perf_counter() - t0

    return run


# ---------------------------------------------------------------- cases


class Unavailable(Exception):
    pass


def engines(env, kind):
    """A loaded engine of each variant. Unavailable when the module's engine
    cannot be built or loaded yet."""
    out = {}
    for name, m in env.variants.items():
        cls = getattr(m, kind)
        try:
            eng = cls()
            eng.load()
        except NotImplementedError as e:
            raise Unavailable(f"{name}: {e}") from None
        out[name] = eng
    return out


def loop_runner(op, *args):
    def run(n):
        t0 = time.perf_counter()
        for _ in range(n):
            op(*args)
        return time.perf_counter() - t0
    return run


def case_a(env):
    np = env.np
    env.results(one_result())
    audio = (np.arange(16000, dtype=np.float32) / 16000.0).astype(np.float32)
    engs = engines(env, "Zorvan3ASR17BOfflineASR")

    def op(eng):
        def run(n):
            t0 = time.perf_counter()
            for _ in range(n):
                eng.transcribe(audio)
            return time.perf_counter() - t0
        return run

    model = engs["module"]._funasr_model
    f32 = np.float32

    def floor(n):
        t0 = time.perf_counter()
        for _ in range(n):
            audio.dtype != f32
            model.generate(input=audio, language="zh", output_timestamp=True)
        return time.perf_counter() - t0

    def check():
        m = engs["module"].transcribe(audio)
        b = engs["baseline"].transcribe(audio)
        assert m == b, (m, b)

    return {"unit": "us/call", "scale": 1, "check": check,
            "run": {"module": op(engs["module"]), "baseline": op(engs["baseline"]), "floor": floor}}


def case_b(env):
    results = many_results()
    conv = {name: m._Zorvan3ASR17BMixin._convert_funasr_results
            for name, m in env.variants.items()}

    build = env.floor.build_records

    def check():
        m = conv["module"](results)
        assert m == conv["baseline"](results)
        assert m == build(results)

    return {"unit": "us/call", "scale": 1, "check": check,
            "run": {"module": loop_runner(conv["module"], results),
                    "baseline": loop_runner(conv["baseline"], results),
                    "floor": loop_runner(build, results)}}


def stream_runner(eng, chunks):
    body, last = chunks[:-1], chunks[-1]

    def run(n):
        t0 = time.perf_counter()
        for _ in range(n):
            for ch in body:
                eng.stream_generate(ch)
            eng.stream_generate(last, True)
        return time.perf_counter() - t0
    return run


def stream_records(env, eng, chunks):
    """Every record of one stream, and what generate was given."""
    model = eng._funasr_model
    seen = []

    def generate(**kw):
        seen.append((len(kw["input"]), sorted(k for k in kw if k != "input")))
        return env.toolkit.BenchToolkitModel.results

    model.generate = generate
    try:
        out = []
        for ch in chunks[:-1]:
            out.extend(eng.stream_generate(ch))
        out.extend(eng.stream_generate(chunks[-1], True))
    finally:
        del model.generate
    return out, seen


def stream_case(env, seconds, size, unit_scale, unit):
    env.results(one_result())
    chunks = chunks_of(env.np, seconds, size)
    engs = engines(env, "Zorvan3ASR17BStreamASR")
    plan = stream_plan(chunks, SEGMENT)

    def check():
        m = stream_records(env, engs["module"], chunks)
        b = stream_records(env, engs["baseline"], chunks)
        assert m == b, "module and baseline streams differ"
        assert len(m[1]) == sum(len(c or ()) + (t is not None) for _, c, t in plan)
        assert engs["module"]._buffer_total == 0 and engs["module"].audio_buffer == []

    return {"unit": unit, "scale": unit_scale(len(chunks)), "check": check,
            "run": {"module": stream_runner(engs["module"], chunks),
                    "baseline": stream_runner(engs["baseline"], chunks),
                    "floor": make_stream_floor(env, plan, engs["module"]._funasr_model)}}


def case_c(env):
    return stream_case(env, 600, CHUNK, lambda n: n, "us/chunk")


def case_d(env):
    return stream_case(env, 600, 100000, lambda n: n, "us/chunk")


def case_g(env, seconds):
    return stream_case(env, seconds, CHUNK, lambda n: seconds, "us/s audio")


def default_config():
    return {
        "model_name": "Zorvan/Zorvan3-ASR-1.7B", "device": "cpu", "dtype": "bf16",
        "vad_model": "", "vad_device": "cpu", "spk_model": "", "spk_device": "cpu",
        "spk_mode": "vad_segment", "merge_thr": 0.78,
        "forced_aligner": "Zorvan/Zorvan3-ForcedAligner-0.6B",
        "max_new_tokens": 256, "max_inference_batch_size": 32, "ncpu": 4,
    }


def case_e(env):
    engs = engines(env, "Zorvan3ASR17BOfflineASR")
    config = default_config()
    resolve = env.resolve_device

    def op(eng):
        def run(n):
            t0 = time.perf_counter()
            for _ in range(n):
                eng._get_or_create_funasr_model(config)
            return time.perf_counter() - t0
        return run

    def floor(n):
        t0 = time.perf_counter()
        for _ in range(n):
            resolve("cpu")
            resolve("cpu")
            resolve("cpu")
        return time.perf_counter() - t0

    def check():
        for eng in engs.values():
            assert eng._get_or_create_funasr_model(config) is eng._funasr_model

    return {"unit": "us/call", "scale": 1, "check": check,
            "run": {"module": op(engs["module"]), "baseline": op(engs["baseline"]), "floor": floor}}


def case_f(env):
    np = env.np
    audio = np.zeros(16000, dtype=np.float32)
    engs = {}
    for name, m in env.variants.items():
        cls = m.Zorvan3ASR17BOfflineASR
        try:
            engs[name] = cls()
        except NotImplementedError:
            # The argument test runs before any body: an engine that was
            # never initialised refuses None just the same.
            engs[name] = cls.__new__(cls)

    def op(eng):
        def run(n):
            t0 = time.perf_counter()
            for _ in range(n):
                try:
                    eng.transcribe(audio, None)
                except TypeError:
                    pass
            return time.perf_counter() - t0
        return run

    engs["floor"] = env.floor.Refuser()

    def check():
        msgs = []
        for eng in engs.values():
            try:
                eng.transcribe(audio, None)
            except TypeError as e:
                msgs.append(str(e))
        assert len(msgs) == 3 and len(set(msgs)) == 1, msgs

    return {"unit": "us/call", "scale": 1, "check": check,
            "run": {name: op(eng) for name, eng in engs.items()}}


def build_case(env, key):
    if key == "a":
        return case_a(env)
    if key == "b":
        return case_b(env)
    if key == "c":
        return case_c(env)
    if key == "d":
        return case_d(env)
    if key == "e":
        return case_e(env)
    if key == "f":
        return case_f(env)
    if key.startswith("g"):
        return case_g(env, int(key[1:]))
    raise SystemExit(f"unknown case {key}")


# ---------------------------------------------------------------- timing


def timed(run, n):
    gc.collect()
    gc.disable()
    try:
        return run(n)
    finally:
        gc.enable()


def calibrate(run, target):
    """How many operations make a round of about `target` seconds."""
    n = 1
    while True:
        t = timed(run, n)
        if t >= target / 4 or n >= 1 << 24:
            return max(1, int(n * target / max(t, 1e-9)))
        n *= 4


def measure(case, rounds, target):
    runs = case["run"]
    for run in runs.values():
        timed(run, 1)  # warm
    counts = {name: calibrate(run, target) for name, run in runs.items()}
    samples = {name: [] for name in runs}
    for _ in range(rounds):
        for name, run in runs.items():
            n = counts[name]
            samples[name].append(timed(run, n) / n / case["scale"] * 1e6)
    return {name: statistics.median(v) for name, v in samples.items()}, samples


# ---------------------------------------------------------------- memory


def read_status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])  # kB
    raise KeyError(field)


def memory_child(host, variant, metric):
    """One 600 s stream (case c) in this fresh process; prints its peak in KiB."""
    env = Env(host)
    env.results(one_result())
    m = env.variants[variant]
    eng = m.Zorvan3ASR17BStreamASR()
    eng.load()
    chunks = chunks_of(env.np, 600, CHUNK)
    warm = chunks[:1500]
    run_warm = stream_runner(eng, warm)
    run = stream_runner(eng, chunks)
    run_warm(1)
    gc.collect()
    if metric == "rss":
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")  # resets the high-water mark to the current RSS
            start = read_status("VmRSS")
            run(1)
            peak = read_status("VmHWM") - start
        except OSError:
            import resource
            start = max(read_status("VmRSS"), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
            run(1)
            peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - start
    else:
        import tracemalloc
        tracemalloc.start()
        base = tracemalloc.get_traced_memory()[0]
        run(1)
        peak = (tracemalloc.get_traced_memory()[1] - base) / 1024
        tracemalloc.stop()
    print(json.dumps({"peak_kib": peak}))


def measure_memory(host, rounds):
    out = {}
    for metric in ("rss", "tracemalloc"):
        vals = {"module": [], "baseline": []}
        for _ in range(rounds):
            for variant in vals:
                proc = subprocess.run(
                    [sys.executable, __file__, "--host", host, "--memory-child", variant, metric],
                    capture_output=True, text=True, timeout=600)
                if proc.returncode != 0:
                    return None, proc.stderr.strip().splitlines()[-1:]
                vals[variant].append(json.loads(proc.stdout.strip().splitlines()[-1])["peak_kib"])
        out[metric] = {v: statistics.median(x) for v, x in vals.items()}
    return out, None


# ---------------------------------------------------------------- instructions

# Operations per callgrind run: enough to swamp nothing but the loop itself
# (set-up is not counted at all, see --child).
IR_COUNTS = {"a": 300, "b": 3, "c": 1, "d": 2, "e": 300, "f": 300,
             "g60": 2, "g240": 1, "g960": 1}


def count_instructions(host, key, variant):
    """Instructions per operation of one variant, under callgrind; collected
    only inside the floor extension's zorvan_floor_collected, which the child
    runs the operations under."""
    import tempfile
    n = IR_COUNTS.get(key, 10)
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "cg.out")
        proc = subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
             "--toggle-collect=zorvan_floor_collected", sys.executable, __file__,
             "--host", host, "--child", key, variant, str(n)],
            capture_output=True, text=True, timeout=3600,
            env=dict(os.environ, PYTHONHASHSEED="0"))
        if proc.returncode != 0:
            raise RuntimeError(proc.stderr.strip().splitlines()[-1:])
        with open(out) as f:
            for line in f:
                if line.startswith("summary:"):
                    return int(line.split()[1]) / n / IR_SCALE.get(key[0], lambda k: 1)(key)
    raise RuntimeError("no summary in callgrind output")


# Units as in the timed table: per chunk for c and d, per second of audio for g.
IR_SCALE = {"c": lambda k: 600 * SR // CHUNK, "d": lambda k: -(-600 * SR // 100000),
            "g": lambda k: int(k[1:])}


# Instructions of the module as it stood before the public-API speed work
# (commit 6754113, this harness, this machine), per unit: what the targets
# of that work are measured against.
BEFORE = {"a": 12249, "b": 20177613, "c": 5725, "d": 231535, "e": 16524, "f": 6044,
          "g60": 285587, "g960": 286590}
BEFORE_OWN = {"c": 0.415, "d": 0.525}  # (module - floor) / (baseline - floor) then


class Targets:
    """The targets' verdicts, each printed as it is judged."""

    def __init__(self, width):
        self.width = width
        self.verdicts = []  # (name, True / False, or None when not measured)

    def check(self, name, value, limit, text):
        if value is None:
            self.verdicts.append((name, None))
            print(f"  {name:<{self.width}} {'n/a':>7}  {text}")
            return
        ok = value <= limit
        self.verdicts.append((name, ok))
        print(f"  {name:<{self.width}} {value:>7.3f}  {'PASS' if ok else 'FAIL'}  {text}")

    def summary(self):
        """Prints the count of each verdict; the exit status, 1 when any failed."""
        failed = [n for n, ok in self.verdicts if ok is False]
        missing = [n for n, ok in self.verdicts if ok is None]
        print()
        print(f"{len(self.verdicts) - len(failed) - len(missing)} pass, {len(failed)} fail, "
              f"{len(missing)} not measured")
        return 1 if failed else 0


def instructions_table(host, keys, targets):
    from concurrent.futures import ThreadPoolExecutor
    jobs = {}
    with ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        for key in keys:
            for variant in ("module", "baseline", "floor"):
                jobs[key, variant] = pool.submit(count_instructions, host, key, variant)
    units = {"c": "Ir/chunk", "d": "Ir/chunk", "g": "Ir/s audio"}
    head = (f"{'case':<5} {'unit':<11} {'module':>11} {'baseline':>11} {'m/base':>6} "
            f"{'floor':>11} {'m/floor':>7} {'own ratio':>9} {'m/before':>8}")
    print(head)
    print("-" * len(head))
    result = {}
    for key in keys:
        try:
            m, b, f = (jobs[key, v].result() for v in ("module", "baseline", "floor"))
        except RuntimeError as e:
            print(f"{key:<5} failed: {e}")
            continue
        own = (m - f) / (b - f) if b - f > 0 else None
        before = m / BEFORE[key] if key in BEFORE else None
        result[key] = {"module": m, "baseline": b, "floor": f, "ratio": m / b,
                       "floor_ratio": m / f if f else None, "own_ratio": own, "before": before}
        print(f"{key:<5} {units.get(key[0], 'Ir/call'):<11} {m:>11.0f} {b:>11.0f} {m / b:>6.3f} "
              f"{f:>11.0f} {(m / f if f else 0):>7.3f} "
              f"{(f'{own:.3f}' if own is not None else '-'):>9} "
              f"{(f'{before:.3f}' if before is not None else '-'):>8}")
    print()
    print("floor: for b and f the least public-API work that makes the same output "
          "(bench/floor/zorvan_floor.c); for the others the stand-in and NumPy calls alone")
    print()
    print("targets (against the module before, commit 6754113, and the floor):")
    target = targets.check

    def get(key, field):
        return result[key][field] if key in result else None

    target("e cache hit <= 0.70 before", get("e", "before"), 0.70, "module / module before")
    target("f refusal <= 0.60 before", get("f", "before"), 0.60, "module / module before")
    target("a offline <= 0.88 before", get("a", "before"), 0.88, "module / module before")
    target("b conversion <= 1.05 floor", get("b", "floor_ratio"), 1.05, "module / floor")
    for key in ("c", "d"):
        own = get(key, "own_ratio")
        target(f"{key} own share <= {BEFORE_OWN[key]}", own, BEFORE_OWN[key],
               "(module - floor) / (baseline - floor), no worse than before")
    g = None
    if "g60" in result and "g960" in result:
        g = result["g960"]["module"] / result["g60"]["module"]
    target("g 960 s / 60 s <= 1.05", g, 1.05, "module cost per second of audio")
    return result


# ---------------------------------------------------------------- report


def machine():
    cpu = platform.processor() or "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    import numpy
    return (f"{cpu}, {os.cpu_count()} CPUs, Linux {platform.release()}, "
            f"Python {platform.python_version()}, NumPy {numpy.__version__}")


def fmt(x):
    if x is None:
        return "-"
    if x >= 100:
        return f"{x:.0f}"
    if x >= 10:
        return f"{x:.1f}"
    return f"{x:.3f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--host", default=os.environ.get("ZORVAN_BENCH_HOST", str(REPO / "build" / "bench-host")))
    ap.add_argument("--cases", default="a,b,c,d,e,f,g")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--round-seconds", type=float, default=0.15)
    ap.add_argument("--memory-rounds", type=int, default=3)
    ap.add_argument("--pin", type=int, metavar="CPU", help="pin the process to this CPU")
    ap.add_argument("--no-pin", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--json", help="also write the figures to this file")
    ap.add_argument("--instructions", action="store_true",
                    help="count instructions under callgrind instead of timing")
    ap.add_argument("--child", nargs=3, metavar=("CASE", "VARIANT", "N"),
                    help="only run N operations of one variant (for a profiler)")
    ap.add_argument("--memory-child", nargs=2, metavar=("VARIANT", "METRIC"), help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.pin is not None:
        os.sched_setaffinity(0, {args.pin})

    if args.memory_child:
        memory_child(args.host, *args.memory_child)
        return 0

    env = Env(args.host)
    if args.child:
        key, variant, n = args.child
        case = build_case(env, key)
        # Under a function of the floor extension's own, so that a profiler
        # can collect just this (callgrind
        # --toggle-collect=zorvan_floor_collected), whether or not the
        # interpreter's symbols are stripped.
        case["run"][variant](1)  # first-use costs (allocator pools, caches) are not counted
        gc.collect()
        gc.disable()  # as while timed
        env.floor.collected(case["run"][variant], int(n))
        return 0

    keys = []
    for k in args.cases.split(","):
        keys += ["g60", "g240", "g960"] if k == "g" else [k]

    print(f"machine: {machine()}")
    if args.instructions:
        import shutil
        if not shutil.which("valgrind"):
            raise SystemExit("--instructions needs valgrind (callgrind) on PATH")
        print("instructions per unit under callgrind (steady on a noisy machine); "
              "own = figure - floor")
        targets = Targets(28)
        res = instructions_table(args.host, keys, targets)
        if args.json:
            Path(args.json).write_text(json.dumps({"machine": machine(), "instructions": res},
                                                  indent=2))
        return targets.summary()
    print(f"median of {args.rounds} interleaved rounds of ~{args.round_seconds}s each; "
          f"gc off while timed; own = figure - floor")
    figures = {}
    problems = {}
    for key in keys:
        try:
            case = build_case(env, key)
            case["check"]()
        except Unavailable as e:
            problems[key] = f"unavailable ({e})"
            continue
        except NotImplementedError as e:
            problems[key] = f"unavailable ({e})"
            continue
        med, _ = measure(case, args.rounds, args.round_seconds)
        figures[key] = {"unit": case["unit"], **med}
        sys.stdout.write(".")
        sys.stdout.flush()
    print()

    memory = None
    if "c" in keys and "c" in figures:
        memory, err = measure_memory(args.host, args.memory_rounds)
        if err:
            problems["c memory"] = f"failed: {err}"

    # the table
    head = (f"{'case':<5} {'unit':<11} {'module':>9} {'baseline':>9} {'m/base':>6} {'floor':>9} "
            f"{'m/floor':>7} {'own ratio':>9}  what")
    print(head)
    print("-" * len(head))
    for key in keys:
        if key not in figures:
            print(f"{key:<5} {problems.get(key, '')}")
            continue
        f = figures[key]
        m, b, fl = f["module"], f["baseline"], f["floor"]
        own = (m - fl) / (b - fl) if b - fl > 0 else None
        f["ratio"] = m / b
        f["own_ratio"] = own
        title = CASE_TITLES.get(key[0], "")
        if key[0] == "g":
            title = f"stream {key[1:]} s in 320-sample chunks"
        print(f"{key:<5} {f['unit']:<11} {fmt(m):>9} {fmt(b):>9} {f['ratio']:>6.3f} {fmt(fl):>9} "
              f"{(m / fl if fl else 0):>7.3f} {(f'{own:.3f}' if own is not None else '-'):>9}  {title}")
    if memory:
        print()
        print(f"case c peak memory over the stream, KiB (median of {args.memory_rounds} fresh "
              f"processes each; rss: VmHWM reset after a 30 s warm-up stream):")
        for metric, v in memory.items():
            print(f"  {metric:<11} module {v['module']:>8.1f}  baseline {v['baseline']:>8.1f}")

    # the targets
    print()
    print("targets:")
    targets = Targets(22)
    target = targets.check

    def ratio(key, field="ratio"):
        return figures[key][field] if key in figures else None

    # The targets on a, c, d, e and f are set in instructions against the
    # module before (--instructions checks them); in time, the floor of b and
    # the cost per second of audio, and peak memory.
    b_floor = figures["b"]["module"] / figures["b"]["floor"] if "b" in figures else None
    target("b conversion <= 1.05 floor", b_floor, 1.05, "module / floor")
    g = None
    if "g60" in figures and "g960" in figures:
        g = figures["g960"]["module"] / figures["g60"]["module"]
    target("g 960s/60s <= 1.05", g, 1.05, "module cost per second of audio, 960 s over 60 s")
    for metric in ("rss", "tracemalloc"):
        v = None
        if memory:
            mm, bb = memory[metric]["module"], memory[metric]["baseline"]
            v = mm / bb if bb > 0 else (0.0 if mm <= 0 else float("inf"))
        target(f"c {metric} <= baseline", v, 1.0, "module peak / baseline peak")
    for key, why in problems.items():
        if key.startswith("c memory"):
            print(f"  c memory: {why}")

    if args.json:
        Path(args.json).write_text(json.dumps(
            {"machine": machine(), "figures": figures, "memory": memory,
             "targets": dict(targets.verdicts), "problems": problems}, indent=2,
            ensure_ascii=False))
    return targets.summary()


if __name__ == "__main__":
    sys.exit(main())
