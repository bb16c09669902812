"""The README's example of a host using the module runs as written and
prints what the README shows under it: against the test host of this build,
and with the command the README gives for it."""

import os
import re
import shlex
import subprocess
import sys

import pytest
from conftest import BUILD_DIR, REPO, assert_clean, run_py

SECTION = "Using it from a host"


def readme_blocks(heading):
    """The fenced blocks of one README section, as (language, text) pairs."""
    text = (REPO / "README.md").read_text(encoding="utf-8")
    _, found, section = text.partition(f"\n## {heading}\n")
    assert found, f"README.md has no section '{heading}'"
    section = section.split("\n## ", 1)[0]
    return re.findall(r"^```(\w*)\n(.*?)^```$", section, flags=re.M | re.S)


def example():
    """The example's code and the output the README shows for it."""
    blocks = readme_blocks(SECTION)
    code = [body for lang, body in blocks if lang == "python"]
    shown = [body for lang, body in blocks if lang == "text"]
    assert code and shown, blocks
    return code[0], shown[0]


def test_the_host_example_runs_and_prints_what_the_readme_shows():
    code, shown = example()
    proc = assert_clean(run_py(code))
    assert proc.stdout == shown


SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(
    SANITIZED or sys.version_info[:2] != (3, 12) or BUILD_DIR.resolve() != (REPO / "build").resolve(),
    reason="the README's command sets up and builds for Python 3.12 in build/: the 3.12 stage "
    "runs it (the example itself runs against every build above)",
)
def test_the_host_example_runs_with_the_command_the_readme_gives(tmp_path):
    # The command as the README writes it, run from a folder holding the
    # example under the name the command gives it, its script named by its
    # path from there.
    code, shown = example()
    commands = [line.split("#", 1)[0].strip() for lang, body in readme_blocks(SECTION)
                if lang == "sh" for line in body.splitlines()]
    command = [c for c in commands if c.startswith("bash scripts/host.sh ")]
    assert len(command) == 1, commands
    bash, script, program = shlex.split(command[0])
    (tmp_path / program).write_text(code, encoding="utf-8")
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    proc = subprocess.run([bash, str(REPO / script), program], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=600)
    assert_clean(proc)
    assert proc.stdout == shown
