"""Plants small faults (mutants) in the C++ lines a change touched, builds
each mutant on its own and runs the test suite against it; lists the
mutants no test noticed (survivors). Run through scripts/mutate.sh, which
sets up the environment; see the README.

A survivor is a fault the tests miss, or a change that cannot be told apart
from the original (an equivalent mutant). Either it gets a test, or a line in
scripts/mutants-equivalent.txt that says why it is equivalent; noted ones are
listed apart.
"""

import argparse
import concurrent.futures
import dataclasses
import difflib
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
NOTES = ROOT / "scripts" / "mutants-equivalent.txt"

# The mutations of the built-in table, each applied to one occurrence on a
# line at a time. Used when the mutant generator is not installed, or asked
# for with --tool table.
TABLE = [
    # comparisons flipped or loosened
    (r"==", "!="), (r"!=", "=="), (r"(?<![<>=!])<(?![<=])", ">="), (r"(?<![<>=-])>(?![>=])", "<="),
    (r"<=", ">"), (r">=", "<"),
    # an error check dropped: `if (x < 0) return ...;` never taken
    (r"if \((.*?)\) return", r"if (false && (\1)) return"),
    (r"if \(!(\w[\w.>()-]*)\) return", r"if (false && !\1) return"),
    # truth values swapped
    (r"\bPy_True\b", "Py_False"), (r"\bPy_False\b", "Py_True"),
    (r"\btrue\b", "false"), (r"\bfalse\b", "true"),
    # off by one
    (r"\+ 1\b", "+ 2"), (r"- 1\b", "- 0"), (r"\+\+(\w+)", r"\1"), (r"\[(\w+)\]", r"[\1 + 1]"),
    # a reference taken or dropped
    (r"Py_(X?)INCREF\((.*?)\);", r"/* Py_\1INCREF(\2) */;"), (r"Py_(X?)DECREF\((.*?)\);", r"/* Py_\1DECREF(\2) */;"),
    (r"Py_NewRef\((.*?)\)", r"(\1)"),
    (r"&&", "||"), (r"\|\|", "&&"),
]


@dataclasses.dataclass
class Mutant:
    path: str  # relative to the repository
    line: int
    before: str
    after: str
    text: str  # the whole mutated file

    @property
    def label(self):
        return f"{self.path}:{self.line}: {self.before.strip()}  ==>  {self.after.strip()}"


def git(*args):
    return subprocess.run(["git", *args], cwd=ROOT, check=True, capture_output=True, text=True).stdout


def changed_files(base):
    names = git("diff", "--name-only", base, "--", "*.cpp", "*.h").split()
    return [n for n in names if (ROOT / n).is_file()]


def changed_lines(base, path):
    """Line numbers of `path` as it is now that differ from `base`."""
    lines = set()
    for m in re.finditer(r"^@@ -\d+(?:,\d+)? \+(\d+)(?:,(\d+))? @@", git("diff", "-U0", base, "--", path), re.M):
        start, count = int(m.group(1)), int(m.group(2) if m.group(2) is not None else 1)
        lines.update(range(start, start + count))
    return lines


def is_code(line):
    s = line.strip()
    return bool(s) and not s.startswith(("//", "#include", "/*", "*"))


def table_mutants(path, text, only):
    lines = text.splitlines(keepends=True)
    out = []
    for i, line in enumerate(lines, 1):
        if (only is not None and i not in only) or not is_code(line):
            continue
        code = line.split("//")[0]
        for pattern, repl in TABLE:
            for m in re.finditer(pattern, code):
                after = code[: m.start()] + m.expand(repl) + code[m.end():] + line[len(code):]
                if after != line:
                    out.append(Mutant(path, i, line, after, "".join(lines[: i - 1] + [after] + lines[i:])))
    return out


def tool_mutants(tool, path, text, only):
    """Mutants written by the generator, reduced to the line each changes."""
    with tempfile.TemporaryDirectory() as tmp:
        cmd = [tool, str(ROOT / path), "cpp", "--noCheck", "--mutantDir", tmp]
        if only is not None:
            (Path(tmp) / "lines.txt").write_text(" ".join(map(str, sorted(only))) + "\n")
            cmd += ["--lines", str(Path(tmp) / "lines.txt")]
        subprocess.run(cmd, check=True, capture_output=True, text=True)
        original = text.splitlines(keepends=True)
        out = []
        for f in sorted(Path(tmp).glob("*.mutant.*"), key=lambda p: int(p.name.split(".")[-2])):
            mutated = f.read_text()
            new = mutated.splitlines(keepends=True)
            ops = [op for op in difflib.SequenceMatcher(None, original, new, autojunk=False).get_opcodes()
                   if op[0] != "equal"]
            if not ops:
                continue
            tag, i1, i2, j1, j2 = ops[0]
            if tag == "insert":
                # A line added: shown with the line it follows.
                if i1 == 0:
                    continue
                line, before = i1, "after: " + original[i1 - 1]
            else:
                line, before = i1 + 1, "".join(original[i1:i2])
                if not is_code(before):
                    continue
            after = "".join(new[j1:j2]) or "(line removed)\n"
            out.append(Mutant(path, line, before, after, mutated))
        return out


def note_key(path, before, after):
    return (path, " ".join(before.split()), " ".join(after.split()))


def read_notes():
    """(path, original line, mutated line) -> reason, from the notes file:
    one mutant a line, `path | original line | mutated line | why`, the
    lines as the listing shows them (so a note survives line shifts)."""
    notes = {}
    if NOTES.exists():
        for raw in NOTES.read_text().splitlines():
            if not raw.strip() or raw.startswith("#"):
                continue
            path, before, after, reason = (part.strip() for part in raw.split(" | ", 3))
            notes[note_key(path, before, after)] = reason
    return notes


def copy_tree(dest):
    files = git("ls-files", "-z", "--cached", "--others", "--exclude-standard").split("\0")
    for name in filter(None, files):
        src = ROOT / name
        if src.is_file():
            target = dest / name
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(src, target)


def run_mutant(m, args, scratch_root):
    """'killed', 'survived', 'timeout' or 'unbuildable', and the seconds taken."""
    t0 = time.monotonic()
    work = Path(tempfile.mkdtemp(prefix="mutant-", dir=scratch_root))
    try:
        copy_tree(work)
        (work / m.path).write_text(m.text)
        env = dict(os.environ, ZORVAN_SAY="mutate")
        build = work / "build"
        proc = subprocess.run(
            ["bash", "-c", '. scripts/env.sh; zorvan_build "$1" && zorvan_host "$1" "$1/host"', "build", str(build)],
            cwd=work, env=env, capture_output=True, text=True,
        )
        if proc.returncode != 0:
            return "unbuildable", time.monotonic() - t0
        env["ZORVAN_BUILD"] = str(build)
        # The sanitized pass sets its own smaller counts; the ordinary ones
        # are kept here, so a leak mutant is caught as scripts/test.sh would.
        cmd = [os.environ["VPY"], "-m", "pytest", str(ROOT / "tests"), "-x", "-q", "-p", "no:randomly",
               "-p", "no:cacheprovider", *args.pytest]
        try:
            proc = subprocess.run(cmd, cwd=ROOT, env=env, capture_output=True, text=True, timeout=args.timeout)
        except subprocess.TimeoutExpired:
            return "timeout", time.monotonic() - t0
        if proc.returncode == 0:
            return "survived", time.monotonic() - t0
        if proc.returncode == 5:
            raise SystemExit("pytest collected no tests")
        return "killed", time.monotonic() - t0
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("files", nargs="*", help="C++ files to mutate (default: those changed since BASE)")
    p.add_argument("--base", help="revision to compare with (default: the merge-base with main)")
    p.add_argument("--all-lines", action="store_true", help="mutate every line, not only the changed ones")
    p.add_argument("--tool", choices=["auto", "universalmutator", "table"], default="auto")
    p.add_argument("--sample", type=int, help="test only this many mutants, picked at random")
    p.add_argument("--seed", type=int, default=0, help="seed of --sample (printed)")
    p.add_argument("--timeout", type=float, default=600, help="seconds the suite may take per mutant")
    p.add_argument("-j", "--jobs", type=int, default=1, help="mutants built and tested at once")
    p.add_argument("--list", action="store_true", help="only list the mutants")
    p.epilog = "Arguments after -- go to pytest."
    argv = sys.argv[1:]
    cut = argv.index("--") if "--" in argv else len(argv)
    args = p.parse_args(argv[:cut])
    args.pytest = argv[cut + 1:]

    base = args.base or git("merge-base", "HEAD", "main").strip()
    files = args.files or changed_files(base)
    files = [str(Path(f).resolve().relative_to(ROOT)) if Path(f).is_absolute() else f for f in files]
    files = [f for f in files if f.endswith((".cpp", ".h"))]
    if not files:
        print(f"no C++ files changed since {base[:12]}")
        return 0

    tool = shutil.which("mutate") if args.tool in ("auto", "universalmutator") else None
    if args.tool == "universalmutator" and not tool:
        raise SystemExit("the mutant generator (mutate) is not on PATH")
    mutants = []
    for f in files:
        text = (ROOT / f).read_text()
        only = None if args.all_lines else changed_lines(base, f)
        if only is not None and not only:
            continue
        made = tool_mutants(tool, f, text, only) if tool else table_mutants(f, text, only)
        # Different edits can give the same file (a line added after one
        # line or before the next): each file is tested once.
        seen = set()
        mutants += [m for m in made if not (m.text in seen or seen.add(m.text))]
    print(f"base {base[:12]}, {'generator' if tool else 'table'}; files: {', '.join(files)}")
    print(f"{len(mutants)} mutants on {'all' if args.all_lines else 'the changed'} lines")
    if args.sample is not None and args.sample < len(mutants):
        print(f"sample of {args.sample}, --seed {args.seed}")
        mutants = random.Random(args.seed).sample(mutants, args.sample)
    if args.list:
        for m in mutants:
            print("  " + m.label)
        return 0

    if not os.environ.get("VPY") or not os.environ.get("CMAKE"):
        raise SystemExit("run through scripts/mutate.sh, which sets up VPY and CMAKE")
    notes = read_notes()
    scratch = ROOT / "build" / "mutants"
    scratch.mkdir(parents=True, exist_ok=True)
    results = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = {pool.submit(run_mutant, m, args, scratch): m for m in mutants}
        for n, fut in enumerate(concurrent.futures.as_completed(futures), 1):
            m = futures[fut]
            outcome, seconds = fut.result()
            results[id(m)] = outcome
            print(f"[{n}/{len(mutants)}] {outcome:<11} {seconds:5.0f}s  {m.label}", flush=True)

    def with_outcome(name):
        return [m for m in mutants if results[id(m)] == name]

    survivors = with_outcome("survived")
    noted = [m for m in survivors if note_key(m.path, m.before, m.after) in notes]
    open_ = [m for m in survivors if note_key(m.path, m.before, m.after) not in notes]
    print()
    print(f"killed {len(with_outcome('killed'))}, timed out {len(with_outcome('timeout'))}, "
          f"unbuildable {len(with_outcome('unbuildable'))}, survived {len(survivors)} "
          f"({len(noted)} noted as equivalent)")
    for m in noted:
        print(f"  equivalent: {m.label}\n      {notes[note_key(m.path, m.before, m.after)]}")
    if open_:
        print("survivors (each needs a test, or a note in scripts/mutants-equivalent.txt):")
        for m in open_:
            print(f"  {m.label}")
    return 1 if open_ else 0


if __name__ == "__main__":
    sys.exit(main())
