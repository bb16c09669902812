"""An embedder that finalises the interpreter and starts it again in one
process: the first round uses the module fully, every later round is
refused with the interpreter-change ImportError (the module's process-wide
state belongs to the finalised interpreter), and nothing crashes.

The embedding program is tests/embed/restart.c, built here against the
interpreter that runs the tests."""

import os
import shlex
import shutil
import subprocess
import sysconfig
from pathlib import Path

import numpy
import pytest

SOURCE = Path(__file__).resolve().parent / "embed" / "restart.c"

INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)
NO_ROOM = (
    "No room left to register the interpreter finalisation hook of models.zorvan3_asr_17b."
)

# Variables that would make the compiler itself run under the sanitizers'
# runtimes when the suite runs under scripts/sanitize.sh.
SANITIZER_ENV = ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")


def link_flags():
    """How to link against this interpreter's libpython, or None."""
    cv = sysconfig.get_config_var
    name = f"python{cv('LDVERSION') or sysconfig.get_python_version()}"
    extra = shlex.split(cv("LIBS") or "") + shlex.split(cv("SYSLIBS") or "")
    if cv("Py_ENABLE_SHARED"):
        libdir = cv("LIBDIR")
        if libdir and (Path(libdir) / (cv("LDLIBRARY") or "")).is_file():
            return [f"-L{libdir}", f"-l{name}", f"-Wl,-rpath,{libdir}"] + extra
        return None
    # A static libpython: the program must export the interpreter's symbols
    # so that extension modules loaded later can find them.
    static = Path(cv("LIBPL") or "") / (cv("LIBRARY") or "")
    if not static.is_file():
        return None
    return [str(static)] + extra + shlex.split(cv("LINKFORSHARED") or "")


@pytest.fixture(scope="module")
def restart_program(tmp_path_factory):
    cc = shutil.which(os.environ.get("CC", "cc")) or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the embedding program")
    include = sysconfig.get_path("include")
    if not (Path(include) / "Python.h").is_file():
        pytest.skip(f"no Python.h in {include}: the interpreter has no headers to embed it")
    flags = link_flags()
    if flags is None:
        pytest.skip("this interpreter ships no libpython (shared or static) to embed")
    exe = tmp_path_factory.mktemp("embed") / "restart"
    env = {k: v for k, v in os.environ.items() if k not in SANITIZER_ENV}
    build = subprocess.run(
        [cc, "-O1", "-Wall", "-Wextra", f"-I{include}", "-o", str(exe), str(SOURCE)]
        + flags,
        env=env,
        capture_output=True,
        text=True,
    )
    assert build.returncode == 0, f"building {SOURCE.name} failed:\n{build.stderr}"
    return exe


def run_rounds(program, mod, *args):
    host = Path(mod.__file__).resolve().parents[1]
    site = Path(numpy.__file__).resolve().parents[1]
    env = dict(os.environ)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env.pop("PYTHONPATH", None)
    # The venv's interpreter knows its prefix from pyvenv.cfg; the embedder
    # starts from the base installation's and is given the venv's packages.
    proc = subprocess.run(
        [str(program), *args, str(host), str(site)],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    how = f"killed by signal {-proc.returncode}" if proc.returncode < 0 else proc.returncode
    assert proc.returncode == 0, (
        f"embedder failed ({how})\n--- stdout ---\n{proc.stdout}\n--- stderr ---\n{proc.stderr}"
    )
    return proc.stdout.splitlines()


def used_fully(r):
    return [
        f"round {r}: classes ok",
        f"round {r}: stream chunk records=1 text=ok",
        f"round {r}: stream final records=1 text=ok",
        f"round {r}: offline records=1 text=ok",
        f"round {r}: finalized 0",
    ]


def refused(r, text):
    return [
        f"round {r}: import: ImportError: {text}",
        f"round {r}: second import: ImportError: {text}",
        f"round {r}: interpreter works: 7",
        f"round {r}: finalized 0",
    ]


def test_restarted_interpreter_is_refused(restart_program, mod):
    # Rounds 2 and 3 would otherwise get the old module, its globals wiped
    # to None by the first finalisation.
    assert run_rounds(restart_program, mod, "3") == (
        used_fully(1) + refused(2, INTERPRETER_CHANGE) + refused(3, INTERPRETER_CHANGE)
    )


def test_no_room_for_the_exit_hook(restart_program, mod):
    # Without its hook the module could not tell a restart, so it refuses to
    # load; having left nothing behind, it loads in the next interpreter,
    # whose restart is refused in turn.
    assert run_rounds(restart_program, mod, "--fill-exit-hooks", "3") == (
        ["round 1: exit hooks full"]
        + refused(1, NO_ROOM)
        + used_fully(2)
        + refused(3, INTERPRETER_CHANGE)
    )
