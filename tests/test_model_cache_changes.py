"""The cache lock is entered and left as a with statement does, and the
class attributes, the configuration and the cache entry are read as they
stand at each request: these tests change them at the moments that matter
(between calls, inside the host's calls, from other threads) and check that
every call gives what the plain protocol gives."""

import sqlite3
import sys
import threading
import time

import pytest

from conftest import runtime

MODEL = "Zorvan/Zorvan3-ASR-1.7B"
JOIN = 10.0


class Boom(Exception):
    pass


def boom(*args, **kwargs):
    raise Boom("boom")


def standin_resolve(device):
    """What the stand-in resolve_device answers when no hook is set."""
    return "cpu" if device is None or device == "auto" else device


def key_of(cfg, resolve=standin_resolve):
    """The cache key as the method builds it: the same reads, in order."""
    device = resolve(cfg.get("device", "cpu"))
    spk_device = resolve(cfg.get("spk_device", "cpu"))
    vad_device = resolve(cfg.get("vad_device", "cpu"))
    return (
        f"{cfg.get('model_name')}_{device}_"
        f"{cfg.get('vad_model', '')}_{vad_device}_"
        f"{cfg.get('spk_model', '')}_{spk_device}_"
        f"{cfg.get('spk_mode', 'vad_segment')}_{cfg.get('merge_thr', 0.78)}_"
        f"{cfg.get('forced_aligner', '')}_{cfg.get('max_new_tokens', 256)}_"
        f"{cfg.get('max_inference_batch_size', 16)}"
    )


def config(**over):
    c = {
        "model_name": MODEL,
        "device": "cpu",
        "vad_model": "",
        "vad_device": "cpu",
        "spk_model": "",
        "spk_device": "cpu",
        "max_new_tokens": 256,
    }
    c.update(over)
    return c



@pytest.fixture
def engine(mixin):
    """A class with a cache and a real lock of its own, made per test."""

    class Engine(mixin):
        _funasr_model_cache = {}
        _funasr_cache_lock = threading.Lock()

    return Engine


def hits(engine, cfg, n=3):
    """Calls a few times, so that a later change meets a warm path."""
    return [engine._get_or_create_funasr_model(cfg) for _ in range(n)]


class RecordingManager:
    def __init__(self, log, name="manager"):
        self.log = log
        self.name = name

    def __enter__(self):
        self.log.append((self.name, "enter"))

    def __exit__(self, typ, value, tb):
        self.log.append((self.name, "exit", typ))


class WrappedLock:
    """A lock behind methods of a Python class."""

    def __init__(self):
        self.lock = threading.Lock()

    def __enter__(self):
        return self.lock.__enter__()

    def __exit__(self, *exc):
        return self.lock.__exit__(*exc)

    def release(self):
        self.lock.release()

    def locked(self):
        return self.lock.locked()


# ---- the real lock ----


@pytest.mark.parametrize(
    "outcome",
    ["hit", "creation", "construction fails", "resolve_device fails", "no model_name"],
)
def test_the_real_lock_is_released_however_the_call_ends(engine, probe, outcome):
    lock = engine._funasr_cache_lock
    hits(engine, config())
    cfg = config()
    expected = None
    if outcome == "creation":
        cfg = config(model_name="org/other")
    elif outcome == "construction fails":
        cfg = config(model_name="org/other")
        probe.hooks["AutoModel"] = boom
        expected = Boom
    elif outcome == "resolve_device fails":
        probe.hooks["resolve_device"] = boom
        expected = Boom
    elif outcome == "no model_name":
        del cfg["model_name"]
        expected = KeyError
    for _ in range(3):
        if expected:
            with pytest.raises(expected):
                engine._get_or_create_funasr_model(cfg)
        else:
            assert engine._get_or_create_funasr_model(cfg) is engine._funasr_model_cache[key_of(cfg)]
        assert not lock.locked()
    assert lock.acquire(blocking=False)
    lock.release()


def test_the_real_lock_is_held_across_the_body_against_other_threads(engine, probe):
    lock = engine._funasr_cache_lock
    hits(engine, config())
    seen = []

    def build(**kwargs):
        got = []
        t = threading.Thread(target=lambda: got.append(lock.acquire(timeout=0.05)))
        t.start()
        t.join(JOIN)
        seen.append((lock.locked(), got))
        return object()

    probe.hooks["AutoModel"] = build
    engine._get_or_create_funasr_model(config(model_name="org/other"))
    assert seen == [(True, [False])]
    got = []
    t = threading.Thread(target=lambda: got.append(lock.acquire(timeout=JOIN)))
    t.start()
    t.join(JOIN)
    assert got == [True]
    lock.release()


def reference_with(lock, body):
    """What a with statement on `lock` around `body` ends in."""
    try:
        with lock:
            body()
    except BaseException as exc:  # compared below
        return exc
    return None


def summary(exc):
    if exc is None:
        return None
    context = exc.__context__
    return (type(exc), str(exc), type(context), str(context) if context else None)


@pytest.mark.parametrize("make_lock", [threading.Lock, threading.RLock, WrappedLock],
                         ids=["Lock", "RLock", "wrapped lock"])
@pytest.mark.parametrize("raises", [False, True], ids=["body returns", "body raises"])
def test_exit_failing_after_the_body_ends_as_a_with_statement(engine, probe, make_lock, raises):
    # The body releases the lock itself, so the release on the way out fails;
    # when the body raised too, its error is the context of that failure.
    def body():
        lock.release()
        if raises:
            raise Boom("in the body")

    lock = make_lock()
    want = summary(reference_with(lock, body))

    lock = make_lock()
    engine._funasr_cache_lock = lock
    hits(engine, config())
    probe.hooks["AutoModel"] = lambda **kw: body() or object()
    with pytest.raises(BaseException) as info:
        engine._get_or_create_funasr_model(config(model_name="org/other"))
    assert summary(info.value) == want
    assert want[0] is RuntimeError


def test_a_reentrant_lock_on_the_class_can_be_taken_again_inside(engine, probe):
    lock = threading.RLock()
    engine._funasr_cache_lock = lock
    hits(engine, config())
    inner = []

    def build(**kwargs):
        if kwargs["model"] == "org/outer":
            inner.append(engine._get_or_create_funasr_model(config(model_name="org/inner")))
        return object()

    probe.hooks["AutoModel"] = build
    engine._get_or_create_funasr_model(config(model_name="org/outer"))
    assert inner and inner[0] is engine._funasr_model_cache[key_of(config(model_name="org/inner"))]
    got = []
    t = threading.Thread(target=lambda: got.append(lock.acquire(timeout=JOIN)) or lock.release())
    t.start()
    t.join(JOIN)
    assert got == [True]


def memoryview_state(view):
    try:
        view.nbytes
    except ValueError as exc:
        return str(exc)
    return "usable"


def sqlite_state(conn):
    return conn.in_transaction, conn.execute("select count(*) from t").fetchone()[0]


def new_memoryview():
    return memoryview(b"abc")


def new_connection():
    conn = sqlite3.connect(":memory:")
    conn.execute("create table t (x)")
    conn.commit()
    return conn


@pytest.mark.parametrize(
    "make, state, work",
    [
        (new_memoryview, memoryview_state, lambda m: None),
        (new_connection, sqlite_state, lambda c: c.execute("insert into t values (1)")),
    ],
    ids=["memoryview", "sqlite3 connection"],
)
@pytest.mark.parametrize("raises", [False, True], ids=["body returns", "body raises"])
def test_built_in_managers_are_entered_and_left_as_a_with_statement_does(
    engine, probe, make, state, work, raises
):
    # Other built-in managers with methods of other calling conventions:
    # __exit__ must get the body's error (a connection rolls back then).
    def body(manager):
        work(manager)
        if raises:
            raise Boom("in the body")

    manager = make()
    reference_with(manager, lambda: body(manager))
    want = state(manager)

    manager = make()
    engine._funasr_cache_lock = manager
    probe.hooks["AutoModel"] = lambda **kw: body(manager) or object()
    if raises:
        with pytest.raises(Boom):
            engine._get_or_create_funasr_model(config())
    else:
        engine._get_or_create_funasr_model(config())
    assert state(manager) == want


def test_the_locks_own_methods_on_another_class_are_refused_as_a_with_statement_does(engine):
    lock_type = type(threading.Lock())
    Fake = type("Fake", (), {"__enter__": lock_type.__enter__, "__exit__": lock_type.__exit__})
    with pytest.raises(TypeError) as want:
        with Fake():
            pass
    hits(engine, config())
    kept = engine._funasr_cache_lock  # alive, so a stale answer would show as one
    engine._funasr_cache_lock = Fake()
    with pytest.raises(TypeError) as got:
        engine._get_or_create_funasr_model(config())
    assert str(got.value) == str(want.value)


def test_a_subclass_of_a_built_in_manager_is_entered_through_its_methods_as_they_are(child):
    # Its methods start as the built-in ones, taken over into its own dict,
    # but the class can be changed, unlike the built-in type. (In a process
    # of its own: built-in managers seen before could leave no room to
    # remember this one, and the fault would not show.)
    out = child(
        """
        import json, threading
        import models.zorvan3_asr_17b as m
        base = type(threading.RLock())
        Sub = type("Sub", (base,), {"__enter__": base.__enter__, "__exit__": base.__exit__})
        lock = Sub()
        engine = type("E", (m._Zorvan3ASR17BMixin,), {
            "_funasr_model_cache": {}, "_funasr_cache_lock": lock})
        for _ in range(3):
            engine._get_or_create_funasr_model({"model_name": "m"})
        released = lock.acquire(blocking=False)
        lock.release()
        log = []
        Sub.__enter__ = lambda self: log.append("enter")
        Sub.__exit__ = lambda self, *exc: log.append(["exit", list(exc)])
        engine._get_or_create_funasr_model({"model_name": "m"})
        print(json.dumps({"released": released, "log": log}))
        """
    )
    assert out == {"released": True, "log": ["enter", ["exit", [None, None, None]]]}


# ---- class attributes, read at every request ----


class Holder(RecordingManager):
    """A manager of a class of its own, which may later gain a __get__."""


def add_on_class(c):
    c.sub._funasr_cache_lock = c.new


def replace_on_base(c):
    c.base._funasr_cache_lock = c.new


def drop_own(c):
    del c.sub._funasr_cache_lock


def metaclass_property(c):
    c.meta._funasr_cache_lock = property(lambda cls: c.new)


def holder_gains_get(c):
    Holder.__get__ = lambda self, obj, owner: c.new


@pytest.mark.parametrize(
    "own_lock, change, used",
    [
        (False, add_on_class, "new"),
        (True, add_on_class, "new"),
        (False, replace_on_base, "new"),
        (True, replace_on_base, "sub"),
        (True, drop_own, "base"),
        (False, metaclass_property, "new"),
        (False, holder_gains_get, "new"),
    ],
    ids=["added on the class", "replaced on the class", "replaced on the base",
         "replaced on the base, shadowed", "own one deleted", "metaclass property",
         "manager's class gains __get__"],
)
def test_a_changed_class_attribute_is_read_anew(mixin, probe, own_lock, change, used):
    log = []
    meta = type("Meta", (type(mixin),), {})

    class Base(mixin):
        _funasr_model_cache = {}
        _funasr_cache_lock = Holder(log, "base")

    class Sub(Base, metaclass=meta):
        pass

    if own_lock:
        Sub._funasr_cache_lock = RecordingManager(log, "sub")
    # Every manager stays alive, so that a stale answer shows as one.
    kept = [Base._funasr_cache_lock, Sub._funasr_cache_lock]
    c = type("Classes", (), {"base": Base, "sub": Sub, "meta": meta,
                             "new": RecordingManager(log, "new")})
    try:
        hits(Sub, config())
        log.clear()
        change(c)
        Sub._get_or_create_funasr_model(config())
    finally:
        if "__get__" in Holder.__dict__:
            del Holder.__get__
    assert log == [(used, "enter"), (used, "exit", None)]
    assert kept


def test_a_replaced_cache_is_the_one_used(engine, probe):
    first = hits(engine, config())[0]
    kept = engine._funasr_model_cache  # alive, so a stale answer would show as one
    engine._funasr_model_cache = {}
    second = engine._get_or_create_funasr_model(config())
    assert second is not first
    assert engine._funasr_model_cache == {key_of(config()): second}
    assert kept == {key_of(config()): first}


# ---- the cache entry, read at every request ----


def swap_value(cache, key):
    cache[key] = "swapped"


@pytest.mark.parametrize(
    "change",
    [
        swap_value,
        lambda cache, key: cache.pop(key),
        lambda cache, key: cache.clear(),
        lambda cache, key: cache.update({key: "updated"}),
        lambda cache, key: cache.setdefault("other", 1),
        lambda cache, key: cache.popitem(),
        lambda cache, key: cache.__ior__({key: "merged"}),
    ],
    ids=["set", "pop", "clear", "update", "unrelated entry", "popitem", "|="],
)
def test_a_changed_cache_entry_is_read_anew(engine, probe, change):
    cfg = config()
    kept = hits(engine, cfg)  # alive, so a stale answer would show as one
    key = key_of(cfg)
    cache = engine._funasr_model_cache
    change(cache, key)
    present = key in cache
    built = len(probe.of("AutoModel"))
    for _ in range(2):
        assert engine._get_or_create_funasr_model(cfg) is cache[key]
    assert len(probe.of("AutoModel")) == built + (0 if present else 1)
    assert kept


class Collider:
    """A key whose hash is that of `text` but which equals nothing, counting
    the comparisons made with it: a lookup for `text` that meets it must
    compare, which runs this code."""

    def __init__(self, text):
        self.text = text
        self.compared = 0

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        self.compared += 1
        return False


def comparisons(colliders, reads):
    """How many comparisons with each collider `reads()` makes."""
    for c in colliders:
        c.compared = 0
    reads()
    return [c.compared for c in colliders]


def test_cache_keys_whose_comparison_runs_code_are_compared_at_every_hit(engine, probe):
    cfg = config()
    key = key_of(cfg)
    model = hits(engine, cfg)[0]
    collider = Collider(key)
    # Put first, so that the lookups for the key meet it on the way.
    cache = engine._funasr_model_cache = {collider: 0, key: model}
    per_hit = comparisons([collider], lambda: (key in cache, cache[key]))
    assert per_hit[0] >= 2
    for _ in range(3):
        got = []
        assert comparisons([collider], lambda: got.append(
            engine._get_or_create_funasr_model(cfg))) == per_hit
        assert got == [model]


# ---- configuration reads, at every request ----


def mutation(name):
    def set_device(cfg):
        cfg["spk_device"] = "cuda:1"

    def drop_device(cfg):
        del cfg["vad_device"]

    def new_model(cfg):
        cfg["model_name"] = "org/changed"

    def add_field(cfg):
        cfg["forced_aligner"] = "org/aligner"

    def same_value_again(cfg):
        cfg["max_new_tokens"] = cfg["max_new_tokens"]

    def clear(cfg):
        cfg.clear()
        cfg["model_name"] = MODEL

    def refill(cfg):
        items = dict(cfg)
        cfg.clear()
        cfg.update(items)
        cfg["max_new_tokens"] = 2**70

    return {f.__name__: f for f in (set_device, drop_device, new_model, add_field,
                                    same_value_again, clear, refill)}[name]


MUTATIONS = ["set_device", "drop_device", "new_model", "add_field", "same_value_again",
             "clear", "refill"]


def mutating_resolve(change, at):
    """A resolve_device that changes the config on its `at`-th call."""
    state = {"calls": 0, "seen": []}

    def resolve(cfg):
        def hook(device):
            state["calls"] += 1
            state["seen"].append(device)
            if state["calls"] == at:
                change(cfg)
            return standin_resolve(device)

        return hook

    return state, resolve


@pytest.mark.parametrize("at", [1, 2, 3])
@pytest.mark.parametrize("name", MUTATIONS)
def test_config_changed_by_resolve_device_is_read_as_changed(engine, probe, name, at):
    want_state, want_resolve = mutating_resolve(mutation(name), at)
    reference = config()
    want_key = key_of(reference, want_resolve(reference))

    cfg = config()
    hits(engine, cfg)
    got_state, got_resolve = mutating_resolve(mutation(name), at)
    probe.hooks["resolve_device"] = got_resolve(cfg)
    model = engine._get_or_create_funasr_model(cfg)
    assert got_state["seen"] == want_state["seen"]
    assert model is engine._funasr_model_cache[want_key]
    assert cfg == reference

    # And the next call reads the config as it is now.
    del probe.hooks["resolve_device"]
    assert engine._get_or_create_funasr_model(cfg) is engine._funasr_model_cache[key_of(cfg)]


@pytest.mark.parametrize("name", MUTATIONS)
def test_config_changed_between_calls_is_read_as_changed(engine, probe, name):
    cfg = config()
    hits(engine, cfg)
    mutation(name)(cfg)
    for _ in range(3):
        assert engine._get_or_create_funasr_model(cfg) is engine._funasr_model_cache[key_of(cfg)]


@pytest.mark.parametrize(
    "answers",
    [
        {"a": "b", "b": "a", "d": "d"},
        {"a": "c", "b": "c", "d": "d"},
        {"a": runtime("a"), "b": runtime("b"), "d": runtime("d")},
    ],
    ids=["swapped", "both alike", "equal texts, other objects"],
)
@pytest.mark.parametrize("how", ["hook", "rebound global"])
def test_devices_resolved_differently_on_a_later_call_make_their_key(
    mod, engine, probe, monkeypatch, answers, how
):
    cfg = config(device="d", spk_device="a", vad_device="b")
    hits(engine, cfg)
    resolve = answers.get
    if how == "hook":
        probe.hooks["resolve_device"] = resolve
    else:
        monkeypatch.setattr(mod, "resolve_device", resolve)
    for _ in range(3):
        got = engine._get_or_create_funasr_model(cfg)
        assert got is engine._funasr_model_cache[key_of(cfg, resolve)]
    assert len(engine._funasr_model_cache) == 1 + (answers["a"] != "a")


def test_configs_taking_turns_each_get_their_own_entry(engine, probe):
    configs = [config(model_name=f"org/m{i}") for i in range(3)] + [config()]
    configs.append(dict(configs[-1]))  # equal to the one before, not the same dict
    for _ in range(3):
        for cfg in configs:
            assert engine._get_or_create_funasr_model(cfg) is engine._funasr_model_cache[key_of(cfg)]
    assert len(probe.of("AutoModel")) == 4


@pytest.mark.parametrize(
    "make",
    [
        lambda c: {runtime(k): v for k, v in c.items()},
        lambda c: {**c, 7: "not a str key"},
        lambda c: {Collider("model_name"): 0, **c},
        lambda c: {Collider("device"): 0, Collider("max_new_tokens"): 0, **c},
    ],
    ids=["runtime keys", "a non-str key", "a colliding key", "colliding keys"],
)
def test_config_keys_of_any_kind_are_read_as_lookups_read_them(engine, probe, make):
    # Every hit makes every comparison the reads make, none fewer.
    cfg = make(config())
    key = key_of(cfg)
    colliders = [k for k in cfg if isinstance(k, Collider)]
    per_call = comparisons(colliders, lambda: key_of(cfg))
    assert all(per_call)
    engine._get_or_create_funasr_model(cfg)  # the creation reads some keys again
    for _ in range(4):
        got = []
        assert comparisons(colliders, lambda: got.append(
            engine._get_or_create_funasr_model(cfg))) == per_call
        assert got[0] is engine._funasr_model_cache[key]


def test_a_key_of_another_kind_added_later_is_compared_from_then_on(engine, probe):
    cfg = config()
    hits(engine, cfg)
    # The collider takes the place spk_device had, so that the lookups for
    # spk_device meet it on their way from now on.
    del cfg["spk_device"]
    collider = Collider("spk_device")
    cfg[collider] = 0
    cfg["spk_device"] = "cuda:0"
    per_call = comparisons([collider], lambda: key_of(cfg))
    assert per_call[0] >= 1  # (a probe may meet the same entry twice)
    for _ in range(4):
        assert comparisons([collider], lambda: engine._get_or_create_funasr_model(cfg)) == per_call
    assert key_of(cfg) in engine._funasr_model_cache


def test_a_request_made_inside_resolve_device_leaves_nothing_stale(engine, probe):
    # The outer request reads spk_device, whose resolution changes it and
    # makes a request of its own that fails after its first read. The outer
    # request's earlier reads are then out of date: nothing of them may be
    # served to the request after.
    cfg = config()
    calls = []

    def resolve(device):
        calls.append(device)
        n = len(calls)
        if n == 2:
            cfg["spk_device"] = "cuda:7"
            with pytest.raises(Boom):
                engine._get_or_create_funasr_model(cfg)
        if n == 3:
            raise Boom("inner request")
        return device

    probe.hooks["resolve_device"] = resolve
    outer = engine._get_or_create_funasr_model(cfg)
    assert outer is engine._funasr_model_cache[key_of(config())]
    del probe.hooks["resolve_device"]
    after = engine._get_or_create_funasr_model(cfg)
    assert after is engine._funasr_model_cache[key_of(cfg)]
    assert "cuda:7" in key_of(cfg)


def rename_model(cfg):
    cfg["model_name"] = "org/renamed"


def drop_model(cfg):
    del cfg["model_name"]


@pytest.mark.parametrize(
    "change, found, expected",
    [
        (rename_model, None, [("model", "org/renamed")]),
        (drop_model, None, KeyError("model_name")),
        # With a local copy, the identifier is not read again.
        (drop_model, "/local/asr", [("model", "Zorvan3ASR"), ("model_path", "/local/asr")]),
    ],
    ids=["renamed, no local copy", "deleted, no local copy", "deleted, local copy"],
)
def test_model_name_changed_by_the_local_copy_lookup_is_read_as_changed(
    engine, probe, change, found, expected
):
    cfg = config()
    key = key_of(cfg)

    def resolve(model_id):
        change(cfg)
        return found

    probe.hooks["resolve_modelscope_cache"] = resolve
    if isinstance(expected, KeyError):
        with pytest.raises(KeyError) as info:
            engine._get_or_create_funasr_model(cfg)
        assert info.value.args == expected.args
        assert engine._funasr_model_cache == {} and probe.of("AutoModel") == []
    else:
        model = engine._get_or_create_funasr_model(cfg)
        (event,) = probe.of("AutoModel")
        assert [kv for kv in event[1] if kv[0] in ("model", "model_path")] == expected
        # The entry goes under the key the request started with.
        assert engine._funasr_model_cache == {key: model}
    assert not engine._funasr_cache_lock.locked()


@pytest.mark.parametrize("at", [1, 2])
def test_each_deletion_of_a_clearing_reads_the_cache_attribute_anew(engine, probe, at):
    keys = ["k1", "k2", "k3"]
    later = dict.fromkeys(keys, "later")

    class Rebinding(dict):
        deletions = 0

        def __delitem__(self, key):
            Rebinding.deletions += 1
            if Rebinding.deletions == at:
                engine._funasr_model_cache = later
            super().__delitem__(key)

    first = Rebinding.fromkeys(keys, "first")
    engine._funasr_model_cache = first
    engine.clear_cache_except(None)
    # The deletions up to the rebinding went to the first cache, the rest to
    # the one the class held by then.
    assert list(first) == keys[at:]
    assert list(later) == keys[:at]
    assert [e[2] for e in probe.of("log")] == ["Cleared 3 stale FunASR Zorvan3 model cache entries"]
    assert not engine._funasr_cache_lock.locked()


def test_threads_with_configs_of_their_own_each_get_their_entry(engine, probe):
    probe.hooks["resolve_device"] = lambda d: time.sleep(0) or d
    wrong = []
    start = threading.Barrier(4, timeout=JOIN)

    def worker(i):
        cfg = config(model_name=f"org/t{i}")
        start.wait()
        for n in range(150):
            if i == 0:
                cfg["max_new_tokens"] = n % 3  # a config that keeps changing
            got = engine._get_or_create_funasr_model(cfg)
            if got is not engine._funasr_model_cache[key_of(cfg)]:
                wrong.append((i, n))

    threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN)
    assert not any(t.is_alive() for t in threads)
    assert wrong == []
    assert not engine._funasr_cache_lock.locked()


def test_dicts_and_classes_that_die_are_never_taken_for_their_successors(child):
    # New dicts and classes may come at the addresses of ones just freed.
    out = child(
        """
        import gc, json, threading
        import models.zorvan3_asr_17b as m
        mixin = m._Zorvan3ASR17BMixin
        wrong = []

        def new_engine(i):
            return type(f"E{i}", (mixin,), {
                "_funasr_model_cache": {},
                "_funasr_cache_lock": threading.Lock(),
            })

        for i in range(300):
            if i % 10 == 0:
                gc.collect()  # classes live in cycles: free them now and then
            engine = new_engine(i % 7)
            for n in range(3):
                cfg = {"model_name": f"org/m{i % 5}", "max_new_tokens": n}
                got = engine._get_or_create_funasr_model(cfg)
                again = engine._get_or_create_funasr_model(cfg)
                (key,) = [k for k in engine._funasr_model_cache if k.endswith(f"__{n}_16")]
                if not (got is again is engine._funasr_model_cache[key]
                        and key.startswith(f"org/m{i % 5}_")):
                    wrong.append((i, n))
                cfg["max_new_tokens"] = n + 100
                got = engine._get_or_create_funasr_model(cfg)
                if not engine._funasr_model_cache[
                        key.replace(f"_{n}_16", f"_{n + 100}_16")] is got:
                    wrong.append((i, n, "changed"))
                del cfg
            del engine
        print(json.dumps({"wrong": wrong}))
        """
    )
    assert out == {"wrong": []}


# ---- references ----


@pytest.mark.parametrize("lock", ["real lock", "recording manager", "error in the block"])
def test_references_stay_put_over_many_calls(engine, probe, lock):
    if lock == "recording manager":
        engine._funasr_cache_lock = RecordingManager([])
    device = runtime("cpu:0")
    probe.hooks["resolve_device"] = lambda d: device
    cfg = config(model_name=runtime("org/refs"), spk_model=runtime("org/spk"))
    model = engine._get_or_create_funasr_model(cfg)
    (key,) = engine._funasr_model_cache
    kept = engine._funasr_model_cache
    if lock == "error in the block":
        engine._funasr_model_cache = {}
        probe.hooks["AutoModel"] = boom

    def run(n):
        for _ in range(n):
            try:
                engine._get_or_create_funasr_model(cfg)
            except Boom:
                pass
            probe.events.clear()

    run(10)
    watched = (cfg, model, key, device, cfg["model_name"], cfg["spk_model"],
               engine._funasr_cache_lock, engine._funasr_model_cache)
    before = [sys.getrefcount(o) for o in watched]
    run(500)
    assert [sys.getrefcount(o) for o in watched] == before
    assert kept


# ---- key texts and lock shapes ----

@pytest.mark.parametrize("merge_thr", [0.78, 1, 1.0, True, -0.0, 0.0, 2**70, -(2**63), 1e300, None])
def test_cache_key_numbers_read_as_an_f_string_writes_them(mod, merge_thr):
    cls = mod.Zorvan3ASR17BOfflineASR
    cls.clear_cache_except()
    try:
        for _ in range(2):  # the second time from what was remembered
            cls._get_or_create_funasr_model(
                {"model_name": "m", "merge_thr": merge_thr, "max_new_tokens": 7})
            assert list(cls._funasr_model_cache) == [
                f"m_cpu__cpu__cpu_vad_segment_{merge_thr}__7_16"]
    finally:
        cls.clear_cache_except()


class RecordingLock:
    """A cache lock whose __exit__ comes in the shape given."""

    def __init__(self, log):
        self.log = log

    def __enter__(self):
        self.log.append("enter")
        return self


def lock_with_exit(kind, log):
    def exit_(*args):
        log.append(("exit", len(args), args[-3:]))

    class Callable:
        def __call__(self, *args):
            exit_(*args)

    members = {
        "function": exit_,
        "staticmethod": staticmethod(exit_),
        "callable object": Callable(),
    }
    return type("Lock", (RecordingLock,), {"__exit__": members[kind]})(log)


@pytest.mark.parametrize("kind, nargs", [("function", 4), ("staticmethod", 3), ("callable object", 3)])
def test_cache_lock_exit_is_called_as_a_with_statement_calls_it(mod, kind, nargs):
    log = []
    cls = type("Engine", (mod.Zorvan3ASR17BOfflineASR,), {})
    cls._funasr_cache_lock = lock_with_exit(kind, log)
    cls._funasr_model_cache = {}
    cls._get_or_create_funasr_model({"model_name": "m"})
    assert log == ["enter", ("exit", nargs, (None, None, None))]


def test_the_real_lock_is_released_after_a_hit_and_after_an_error(mod):
    cls = mod.Zorvan3ASR17BOfflineASR
    lock = cls._funasr_cache_lock
    assert isinstance(lock, type(threading.Lock()))
    cls._get_or_create_funasr_model({"model_name": "m"})
    cls._get_or_create_funasr_model({"model_name": "m"})
    assert not lock.locked()
    with pytest.raises(KeyError):
        cls._get_or_create_funasr_model({})
    assert not lock.locked()
    cls.clear_cache_except()
