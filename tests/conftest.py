"""Shared fixtures: the test host in build/host, the call recorder, and a
helper to run code in a fresh interpreter."""

import glob
import importlib
import json
import os
import subprocess
import sys
import textwrap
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
