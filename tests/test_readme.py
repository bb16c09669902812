"""The README's example of a host using the module runs as written against
the test host and prints what the README shows under it."""

import re

from conftest import REPO, assert_clean, run_py


def readme_blocks(heading):
    """The fenced blocks of one README section, as (language, text) pairs."""
    text = (REPO / "README.md").read_text(encoding="utf-8")
    _, found, section = text.partition(f"\n## {heading}\n")
    assert found, f"README.md has no section '{heading}'"
    section = section.split("\n## ", 1)[0]
    return re.findall(r"^```(\w*)\n(.*?)^```$", section, flags=re.M | re.S)


def test_the_host_example_runs_and_prints_what_the_readme_shows():
    blocks = readme_blocks("Using it from a host")
    code = [body for lang, body in blocks if lang == "python"]
    shown = [body for lang, body in blocks if lang == "text"]
    assert code and shown, blocks
    proc = assert_clean(run_py(code[0]))
    assert proc.stdout == shown[0]
