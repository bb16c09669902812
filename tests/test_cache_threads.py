"""The model cache under several threads: one construction per key, one
construction at a time, and clearing that waits for construction (and the
other way round). Every wait is bounded, so a deadlock fails instead of
hanging the run."""

import threading
import time

import pytest

MODEL = "Zorvan/Zorvan3-ASR-1.7B"
JOIN = 10.0


# Every test starts and ends with an empty cache whose lock is free.
pytestmark = pytest.mark.usefixtures("fresh_cache")


def run_threads(targets):
    """Starts one thread per callable, joins them all with a bound, and
    returns their results (or re-raises the first error)."""
    results = [None] * len(targets)
    errors = []

    def wrap(i, fn):
        try:
            results[i] = fn()
        except BaseException as exc:  # reported to the test below
            errors.append(exc)

    threads = [threading.Thread(target=wrap, args=(i, fn), daemon=True) for i, fn in enumerate(targets)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN)
    assert not any(t.is_alive() for t in threads), "a thread is stuck: deadlock?"
    if errors:
        raise errors[0]
    return results


class Constructions:
    """An AutoModel hook that records when each construction starts and
    ends, sleeping in between so the interpreter lock is released."""

    def __init__(self, delay):
        self.delay = delay
        self.log = []
        self.active = 0
        self.max_active = 0
        self.guard = threading.Lock()

    def __call__(self, **kwargs):
        with self.guard:
            self.active += 1
            self.max_active = max(self.max_active, self.active)
            self.log.append(("enter", kwargs["model"]))
        time.sleep(self.delay)
        with self.guard:
            self.active -= 1
            self.log.append(("exit", kwargs["model"]))
        return object()


def request(mixin, model_name):
    return lambda: mixin._get_or_create_funasr_model({"model_name": model_name})


def test_same_key_at_once_builds_one_model(mixin, probe):
    build = Constructions(0.2)
    probe.hooks["AutoModel"] = build
    start = threading.Barrier(8, timeout=JOIN)

    def ask():
        start.wait()
        return mixin._get_or_create_funasr_model({"model_name": MODEL})

    results = run_threads([ask] * 8)
    assert build.log == [("enter", MODEL), ("exit", MODEL)]
    assert all(r is results[0] for r in results)
    assert list(mixin._funasr_model_cache.values()) == [results[0]]
    assert len(probe.of("resolve_device")) == 3 * 8


def test_different_keys_are_never_built_at_the_same_time(mixin, probe):
    build = Constructions(0.05)
    probe.hooks["AutoModel"] = build
    names = [f"org/m{i}" for i in range(5)]
    start = threading.Barrier(len(names), timeout=JOIN)

    def asker(name):
        def ask():
            start.wait()
            return mixin._get_or_create_funasr_model({"model_name": name})

        return ask

    results = run_threads([asker(n) for n in names])
    assert build.max_active == 1
    # Strict alternation: each construction ends before the next begins.
    assert [kind for kind, _ in build.log] == ["enter", "exit"] * len(names)
    assert all(build.log[i][1] == build.log[i + 1][1] for i in range(0, len(build.log), 2))
    assert sorted(m for _, m in build.log[::2]) == names
    assert len({id(r) for r in results}) == len(names)


def test_key_building_does_not_wait_for_a_construction(mixin, probe):
    started, release = threading.Event(), threading.Event()
    resolved_while_busy = threading.Event()

    def slow_build(**kwargs):
        started.set()
        assert release.wait(JOIN)
        return object()

    def resolve(device):
        if started.is_set() and not release.is_set():
            resolved_while_busy.set()
        return device

    probe.hooks["AutoModel"] = slow_build
    probe.hooks["resolve_device"] = resolve
    first = threading.Thread(target=request(mixin, "org/a"), daemon=True)
    first.start()
    assert started.wait(JOIN)
    second = threading.Thread(target=request(mixin, "org/b"), daemon=True)
    second.start()
    # The second request resolves its devices while the first holds the lock.
    assert resolved_while_busy.wait(JOIN)
    assert len(mixin._funasr_model_cache) == 0
    release.set()
    first.join(JOIN)
    second.join(JOIN)
    assert not first.is_alive() and not second.is_alive()
    assert len(mixin._funasr_model_cache) == 2


def test_clearing_waits_for_a_construction_in_progress(mixin, probe):
    started, release = threading.Event(), threading.Event()

    def slow_build(**kwargs):
        started.set()
        assert release.wait(JOIN)
        return "model"

    probe.hooks["AutoModel"] = slow_build
    builder = threading.Thread(target=request(mixin, MODEL), daemon=True)
    builder.start()
    assert started.wait(JOIN)
    clearer = threading.Thread(target=mixin.clear_cache_except, daemon=True)
    clearer.start()
    clearer.join(0.2)
    assert clearer.is_alive(), "clear_cache_except did not wait for the lock"
    release.set()
    builder.join(JOIN)
    clearer.join(JOIN)
    assert not builder.is_alive() and not clearer.is_alive()
    # The clearing ran after the store, so it found and removed the entry.
    assert mixin._funasr_model_cache == {}
    assert probe.of("log")[-1] == (
        "log",
        "info",
        "Cleared 1 stale FunASR Zorvan3 model cache entries",
    )


def test_construction_waits_for_a_clearing_in_progress(mixin, probe):
    mixin._funasr_model_cache["old"] = object()
    in_clear, release = threading.Event(), threading.Event()

    def log(level, text):
        if text.startswith("Cleared "):
            in_clear.set()
            assert release.wait(JOIN)

    probe.hooks["log"] = log
    clearer = threading.Thread(target=mixin.clear_cache_except, daemon=True)
    clearer.start()
    assert in_clear.wait(JOIN)
    builder = threading.Thread(target=request(mixin, MODEL), daemon=True)
    builder.start()
    builder.join(0.2)
    assert builder.is_alive(), "the construction did not wait for the clearing"
    assert probe.of("AutoModel") == []
    release.set()
    clearer.join(JOIN)
    builder.join(JOIN)
    assert not builder.is_alive() and not clearer.is_alive()
    assert len(probe.of("AutoModel")) == 1
    assert "old" not in mixin._funasr_model_cache
    assert len(mixin._funasr_model_cache) == 1


def test_failed_construction_releases_the_lock_for_the_waiters(mixin, probe):
    calls = []

    def flaky(**kwargs):
        calls.append(threading.get_ident())
        time.sleep(0.05)
        if len(calls) == 1:
            raise RuntimeError("first build fails")
        return object()

    probe.hooks["AutoModel"] = flaky
    start = threading.Barrier(4, timeout=JOIN)
    outcomes = []

    def ask():
        start.wait()
        try:
            outcomes.append(mixin._get_or_create_funasr_model({"model_name": MODEL}))
        except RuntimeError as exc:
            outcomes.append(exc)

    run_threads([ask] * 4)
    # One failure, then one successful build whose object all others share.
    assert len(calls) == 2
    errors = [o for o in outcomes if isinstance(o, RuntimeError)]
    models = [o for o in outcomes if not isinstance(o, RuntimeError)]
    assert len(errors) == 1 and len(models) == 3
    assert all(m is models[0] for m in models)
