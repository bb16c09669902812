"""The module keeps to the interpreter's public C API: the only private
(`_Py`) symbols it imports are those that the public headers' own macros and
inline functions expand to, and no source builds as part of the core or
includes the interpreter's internal headers. A private call would tie the
module to one interpreter release, and to layouts it cannot see change."""

import os
import re
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent

# Each private symbol a public macro or inline function references, with
# where it comes from (the same on 3.12 and 3.13 unless said otherwise).
FROM_PUBLIC_MACROS = {
    # object.h: Py_None, Py_NotImplemented
    "_Py_NoneStruct": "Py_None",
    "_Py_NotImplementedStruct": "Py_NotImplemented",
    # boolobject.h: Py_True, Py_False
    "_Py_TrueStruct": "Py_True",
    "_Py_FalseStruct": "Py_False",
    # sliceobject.h: Py_Ellipsis
    "_Py_EllipsisObject": "Py_Ellipsis",
    # object.h: Py_DECREF / Py_XDECREF / Py_CLEAR / Py_SETREF, when the count
    # reaches zero
    "_Py_Dealloc": "Py_DECREF",
    # object.h: Py_INCREF / Py_DECREF under the limited API or a debug build
    "_Py_IncRef": "Py_INCREF",
    "_Py_DecRef": "Py_DECREF",
    # objimpl.h: the allocation macros
    "_PyObject_New": "PyObject_New",
    "_PyObject_NewVar": "PyObject_NewVar",
    "_PyObject_GC_New": "PyObject_GC_New",
    "_PyObject_GC_NewVar": "PyObject_GC_NewVar",
    "_PyObject_GC_Resize": "PyObject_GC_Resize",
    # cpython/object.h: Py_TRASHCAN_BEGIN / Py_TRASHCAN_END (3.12 uses the
    # first three, 3.13 the last two)
    "_PyTrash_begin": "Py_TRASHCAN_BEGIN",
    "_PyTrash_end": "Py_TRASHCAN_END",
    "_PyTrash_cond": "Py_TRASHCAN_BEGIN",
    "_PyTrash_thread_deposit_object": "Py_TRASHCAN_BEGIN",
    "_PyTrash_thread_destroy_chain": "Py_TRASHCAN_END",
}

SKIP_DIRS = {".git", "build", "__pycache__"}
SOURCE_SUFFIXES = {".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".inc"}


def undefined_private_symbols(path):
    nm = shutil.which("nm")
    if nm is None:
        pytest.fail("nm (binutils) is needed to list the module's imports")
    proc = subprocess.run([nm, "-D", "--undefined-only", str(path)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    names = {line.split()[-1].split("@")[0] for line in proc.stdout.splitlines() if line.strip()}
    return sorted(n for n in names if n.startswith("_Py"))


def public_headers():
    include = Path(sysconfig.get_paths()["include"])
    for path in include.rglob("*.h"):
        if "internal" not in path.relative_to(include).parts:
            yield path


def module_sources():
    for dirpath, dirnames, filenames in os.walk(REPO):
        dirnames[:] = [d for d in dirnames if d not in SKIP_DIRS and not d.startswith(".venv")]
        for name in filenames:
            if Path(name).suffix in SOURCE_SUFFIXES:
                yield Path(dirpath) / name


def test_only_private_symbols_of_public_macros_are_imported(mod):
    imported = undefined_private_symbols(mod.__file__)
    offending = [s for s in imported if s not in FROM_PUBLIC_MACROS]
    assert not offending, (
        f"{Path(mod.__file__).name} imports private symbols that no public macro "
        f"expands to: {', '.join(offending)}"
    )
    # What is allowed must be what this interpreter's public headers refer to.
    text = "\n".join(p.read_text(errors="replace") for p in public_headers())
    unheard = [s for s in imported if not re.search(rf"\b{re.escape(s)}\b", text)]
    assert not unheard, f"not in this interpreter's public headers: {', '.join(unheard)}"


# Comments, then string and character literals, blanked out of C/C++ text.
CODE_NOISE = re.compile(
    r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S
)


def test_sources_name_no_private_interpreter_identifier():
    # Private inline functions, types and struct layouts of the headers
    # (_Py_IsImmortal, _PyCFunctionFast) leave no symbol to find in the
    # built module; the public names are the only ones the code may spell.
    found = []
    for path in module_sources():
        code = CODE_NOISE.sub(" ", path.read_text(errors="replace"))
        names = sorted(set(re.findall(r"\b_Py\w*", code)))
        if names:
            found.append(f"{path.relative_to(REPO)}: {', '.join(names)}")
    assert not found, "private interpreter names in the sources:\n" + "\n".join(found)


def test_no_source_builds_as_core_or_includes_internal_headers():
    core = re.compile(r"\bPy_BUILD_CORE(_BUILTIN|_MODULE)?\b")
    internal = re.compile(r'^\s*#\s*include\s*[<"](?:[^>"]*/)?internal/', re.M)
    found = []
    for path in module_sources():
        text = path.read_text(errors="replace")
        rel = path.relative_to(REPO)
        if core.search(text):
            found.append(f"{rel}: Py_BUILD_CORE")
        if internal.search(text):
            found.append(f"{rel}: includes an internal/ header")
    # The build may not define it either.
    cmake = (REPO / "CMakeLists.txt").read_text()
    if core.search(cmake):
        found.append("CMakeLists.txt: Py_BUILD_CORE")
    assert not found, "\n".join(found)
