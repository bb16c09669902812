"""Shared fixtures: the test host in build/host, the call recorder, and a
helper to run code in a fresh interpreter."""

import glob
import importlib
import json
import os
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
# ZORVAN_BUILD names another build folder (laid out as scripts/test.sh lays
# out build/), so that several builds can be tested side by side.
BUILD_DIR = Path(os.environ.get("ZORVAN_BUILD", REPO / "build"))
HOST_DIR = BUILD_DIR / "host"
VERSION_PROBE_DIR = BUILD_DIR / "version_probe"


def pytest_configure(config):
    if not glob.glob(str(HOST_DIR / "models" / "zorvan3_asr_17b*.so")):
        raise pytest.UsageError(
            f"no built module in {HOST_DIR / 'models'}: run scripts/test.sh"
        )
    config.addinivalue_line(
        "markers",
        "long(why): a test known to take long: started first, and announced "
        "with why once it is set up",
    )
    # The plugin that runs the suite in worker processes names this mark; a
    # run without it (-p no:xdist) still knows it.
    config.addinivalue_line(
        "markers", "xdist_group(name): tests that run in one worker process, in turn"
    )
    # Reports arrive in the process that writes the terminal: the only
    # process of a plain run, the controller of a run in workers.
    if not hasattr(config, "workerinput"):
        config.pluginmanager.register(Heartbeat(config), "zorvan-heartbeat")


def pytest_collection_modifyitems(config, items):
    # The long tests go first (after the random shuffle, which keeps its
    # order among the rest), each to a worker of its own, while the short
    # ones fill the other workers: started last, one of them would be the
    # whole run's tail. Their reason travels with their reports, to the
    # process that writes the terminal.
    items.sort(key=lambda item: item.get_closest_marker("long") is None)
    for item in items:
        mark = item.get_closest_marker("long")
        if mark is not None:
            item.user_properties.append(("long", mark.args[0] if mark.args else "takes long"))


class Heartbeat:
    """Says which tests are running whenever no line has ended for a while,
    and announces each test marked long once it is set up, so that a run is
    never silent for long: a silent run cannot be told from a hung one."""

    QUIET = 20.0  # seconds without a finished line before one is written

    def __init__(self, config):
        self.config = config
        self.lock = threading.Lock()
        self.running = {}  # nodeid -> when it started
        self.began = self.last = time.monotonic()
        self.stop = threading.Event()
        self.thread = None

    def mid_line(self):
        """Whether the reporter's line of progress letters is half written."""
        reporter = self.config.pluginmanager.get_plugin("terminalreporter")
        writer = getattr(reporter, "_tw", None)
        return bool(getattr(writer, "width_of_current_line", 0))

    def write(self, text):
        reporter = self.config.pluginmanager.get_plugin("terminalreporter")
        if reporter is None:
            return
        if self.mid_line():
            reporter.write("\n")
        reporter.write_line(text)

    @pytest.hookimpl(wrapper=True)
    def pytest_runtest_logstart(self, nodeid, location):
        with self.lock:
            self.running[nodeid] = time.monotonic()
            return (yield)

    # The reporter writes its progress inside this hook: holding the lock
    # around it keeps the heartbeat's lines out of the middle of its own.
    @pytest.hookimpl(wrapper=True)
    def pytest_runtest_logreport(self, report):
        with self.lock:
            if report.when not in ("setup", "call"):
                self.running.pop(report.nodeid, None)
            elif report.when == "setup" and report.passed:
                for name, why in report.user_properties:
                    if name == "long":
                        self.write(f"running {report.nodeid}: {why}")
            result = yield
            # What counts as heard is a finished line: the last line of
            # progress letters, which slow last tests fill a letter at a
            # time, reads as silence in a log until it ends.
            if not self.mid_line():
                self.last = time.monotonic()
            return result

    def pytest_sessionstart(self, session):
        self.began = self.last = time.monotonic()
        self.thread = threading.Thread(target=self.watch, name="heartbeat", daemon=True)
        self.thread.start()

    def pytest_unconfigure(self, config):
        self.stop.set()
        if self.thread is not None:
            self.thread.join()
        # The session's output ends here; the script that runs it may speak
        # while the processes still exit (scripts/sanitize.sh does).
        ended = os.environ.get("ZORVAN_SESSION_ENDED")
        if ended:
            Path(ended).touch()

    def watch(self):
        while not self.stop.wait(1.0):
            with self.lock:
                now = time.monotonic()
                if now - self.last < self.QUIET:
                    continue
                self.last = now
                if not self.running:
                    # Collection (in every worker at once, in a run in
                    # workers) or the last teardowns.
                    self.write(f"... {now - self.began:.0f} s since the session started, no test running")
                    continue
                oldest = sorted(self.running.items(), key=lambda kv: kv[1])
                shown = ", ".join(f"{nodeid} ({now - began:.0f} s)" for nodeid, began in oldest[:3])
                more = f" and {len(oldest) - 3} more" if len(oldest) > 3 else ""
                self.write(f"... still running: {shown}{more}")


if str(HOST_DIR) in sys.path:
    sys.path.remove(str(HOST_DIR))
sys.path.insert(0, str(HOST_DIR))


@pytest.fixture(autouse=True)
def probe():
    import probe as _probe

    _probe.reset()
    yield _probe
    _probe.reset()


@pytest.fixture
def mod():
    return importlib.import_module("models.zorvan3_asr_17b")


@pytest.fixture
def mixin(mod):
    return mod._Zorvan3ASR17BMixin


@pytest.fixture
def fresh_cache(mod):
    """The process-wide model cache, empty before and after the test; every
    way out of the cache operations must have released its lock."""
    mixin = mod._Zorvan3ASR17BMixin
    mixin._funasr_model_cache.clear()
    yield mixin._funasr_model_cache
    mixin._funasr_model_cache.clear()
    assert not mixin._funasr_cache_lock.locked()


def runtime(text):
    """An equal str made at run time: not the interned literal, and mortal.
    Tests import it (``from conftest import runtime``)."""
    return "".join(list(text))


# Sub-interpreters, for the tests that check the module refuses them. The
# interpreter's private module for them changed name and shape in 3.13; these
# give the tests one way to use either (importable from a child that has the
# tests folder on its path).
def subinterpreter_create(isolated):
    try:
        import _interpreters as si
    except ImportError:
        import _xxsubinterpreters as si

        return si.create(isolated=isolated)
    return si.create("isolated" if isolated else "legacy")


def subinterpreter_run(iid, code):
    """Runs ``code``; None, or [type name, message] of what it raised."""
    try:
        import _interpreters as si
    except ImportError:
        import _xxsubinterpreters as si

        try:
            si.run_string(iid, code)
        except si.RunFailedError as exc:
            kind, _, message = str(exc).partition(": ")
            return [kind.replace("<class '", "").replace("'>", ""), message]
        return None
    failure = si.run_string(iid, code)
    return None if failure is None else [failure.type.__name__, failure.msg]


def subinterpreter_destroy(iid):
    try:
        import _interpreters as si
    except ImportError:
        import _xxsubinterpreters as si
    si.destroy(iid)


def interpreter_message(action):
    """The text of the exception the interpreter itself raises for
    ``action``: what a test expects where the module passes such an error
    on unchanged, in whichever interpreter runs the tests."""
    try:
        action()
    except Exception as exc:  # noqa: BLE001 - any error is what is asked for
        return str(exc)
    raise AssertionError("the action raised nothing")


def recording_engine(base, probe, name):
    """A subclass of the engine class `base` whose adapter is replaced by
    recorders: loading sets a model, transcription returns its arguments."""

    class Recording(base):
        def _load_funasr_model(self, *rest, **kw):
            probe.record("load", rest, kw)
            self._funasr_model = "model"

        def _transcribe_with_funasr(self, *args, **kw):
            probe.record("transcribe", args, kw)
            return [{"args": args}]

    Recording.__name__ = Recording.__qualname__ = name
    return Recording


def run_py(code: str, *, host=None, timeout=60, extra_path=()):
    """Run ``code`` with ``python -c`` in a fresh interpreter whose import
    path starts with the host folder (build/host unless given)."""
    paths = [str(host if host is not None else HOST_DIR)]
    paths += [str(p) for p in extra_path]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(paths)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return subprocess.run(
        [sys.executable, "-c", code],
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def assert_clean(proc):
    """Fail, showing the child's output, unless it exited with status 0.
    A negative return code means the child died from that signal."""
    if proc.returncode != 0:
        how = (
            f"killed by signal {-proc.returncode}"
            if proc.returncode < 0
            else f"exit status {proc.returncode}"
        )
        pytest.fail(
            f"subprocess failed ({how})\n"
            f"--- stdout ---\n{proc.stdout}\n--- stderr ---\n{proc.stderr}",
            pytrace=False,
        )
    return proc


@pytest.fixture(name="run_py")
def run_py_fixture():
    return run_py


@pytest.fixture(name="assert_clean")
def assert_clean_fixture():
    return assert_clean


@pytest.fixture
def version_probe_dir():
    return VERSION_PROBE_DIR


@pytest.fixture
def child(run_py, assert_clean):
    """Runs code in a fresh interpreter; the code's last output line is JSON."""

    def run(code, **kw):
        proc = assert_clean(run_py(textwrap.dedent(code), **kw))
        lines = proc.stdout.strip().splitlines()
        assert lines, f"no output; stderr:\n{proc.stderr}"
        return json.loads(lines[-1])

    return run
