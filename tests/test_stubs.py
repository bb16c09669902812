"""The installed type stubs against the module as the host imports it: every
public attribute, class, method and signature the built module has at run
time is in models/zorvan3_asr_17b.pyi, and nothing the module lacks."""

import os
import subprocess
import sys

import pytest

from conftest import HOST_DIR

NAME = "models.zorvan3_asr_17b"


@pytest.mark.long("mypy's stubtest on the module: seconds, but a minute or more under the sanitizers")
def test_stubtest_passes_against_the_built_module(tmp_path):
    pytest.importorskip("mypy", reason="mypy is pinned in requirements-test.txt")
    stub = HOST_DIR / "models" / "zorvan3_asr_17b.pyi"
    assert stub.is_file(), f"the install step put no stubs at {stub}"
    env = dict(os.environ)
    # The stubs import models.base_asr, which mypy reads from the host's own
    # source beside them; the import of the module itself needs the host's
    # stand-in modules on the path.
    env["MYPYPATH"] = str(HOST_DIR)
    env["PYTHONPATH"] = str(HOST_DIR)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    # Run from a scratch folder so mypy's cache stays out of the worktree.
    proc = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", NAME],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300,
    )
    assert proc.returncode == 0, f"stubtest failed:\n{proc.stdout}\n{proc.stderr}"
    assert proc.stdout.startswith("Success: no issues found in 1 module"), proc.stdout
