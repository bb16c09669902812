"""The fuzz targets' kept corpus, replayed through their checks against the
ordinary build (and, in the sanitizer run, the sanitized one): every input
the fuzzers found worth keeping, crashes found and fixed among them, must
still pass the targets' oracles and leave no grammar object alive. Each
target runs in a child interpreter, so that a crash fails its case only."""

import os
import textwrap

import pytest

from conftest import HOST_DIR, REPO, run_py

FUZZ = REPO / "fuzz"
TARGETS = ("calling", "conversion", "streaming", "trace")


@pytest.mark.parametrize("target", TARGETS)
def test_corpus_passes_the_target_checks(target, monkeypatch):
    corpus = sorted((FUZZ / "corpus" / target).iterdir())
    assert corpus, f"no kept inputs for {target}"
    monkeypatch.setenv("ZORVAN_FUZZ_HOST", str(HOST_DIR))
    code = textwrap.dedent(f"""
        import gc, sys
        sys.path.insert(0, {str(FUZZ)!r})
        import grammar
        import fuzz_{target} as target
        import os
        folder = {str(FUZZ / "corpus" / target)!r}
        files = sorted(os.path.join(folder, n) for n in os.listdir(folder))
        for i, name in enumerate(files):
            with open(name, "rb") as f:
                data = f.read()
            try:
                target.check_one(data)
            except Exception as e:
                raise SystemExit(f"{{name}}: {{type(e).__name__}}: {{e}}")
            if i % 100 == 99 or i == len(files) - 1:
                target.cleanup()
                gc.collect()
                gc.collect()
                if grammar.Tracked.live:
                    live = [o for o in gc.get_objects() if isinstance(o, grammar.Tracked)]
                    raise SystemExit(f"after {{name}}: {{grammar.Tracked.live}} alive: {{live[:5]}}")
        print("replayed", len(files))
    """)
    r = run_py(code, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"replayed {len(corpus)}" in r.stdout
