"""Importing models.zorvan3_asr_17b: once per process, the module globals,
the ten imports, failures, the version warning and the second interpreter.

Everything that changes import state runs in a fresh interpreter."""

import builtins
import json
import shutil
import sys
import textwrap
import threading
import time
import typing
from pathlib import Path

import numpy
import pytest

NAME = "models.zorvan3_asr_17b"
INIT_ENTRY = "init models.zorvan3_asr_17b"

# Names the module binds, in binding order, after the entries that every
# module dictionary starts with.
MODULE_GLOBALS = [
    "threading",
    "time",
    "Any",
    "Dict",
    "List",
    "Optional",
    "np",
    "AutoModel",
    "logger",
    "BaseASR",
    "resolve_device",
    "normalize_audio",
    "resolve_modelscope_cache",
    "ModelType",
    "SAMPLE_RATE",
    "_Zorvan3ASR17BMixin",
    "Zorvan3ASR17BOfflineASR",
    "Zorvan3ASR17BStreamASR",
    "__test__",
]


@pytest.fixture
def host_copy(tmp_path, mod):
    """A private copy of the test host that a test may change."""
    source = Path(mod.__file__).resolve().parents[1]

    def make(name="host"):
        dest = tmp_path / name
        shutil.copytree(source, dest, ignore=shutil.ignore_patterns("__pycache__"))
        return dest

    return make


# ---- once per process ---------------------------------------------------


def test_reimport_returns_same_object_without_rerunning_statements(child):
    out = child(
        """
        import importlib, json, sys
        import models
        import models.zorvan3_asr_17b as m
        classes = (m._Zorvan3ASR17BMixin, m.Zorvan3ASR17BOfflineASR, m.Zorvan3ASR17BStreamASR)
        cache = m._Zorvan3ASR17BMixin._funasr_model_cache
        m.SAMPLE_RATE = "rebound"
        m.np = "rebound np"
        import models.zorvan3_asr_17b as again

        # Statements that ran again would import funasr anew and rebind the globals.
        looked_up = []
        class Spy:
            def find_spec(self, name, path=None, target=None):
                if name != "models.zorvan3_asr_17b":
                    looked_up.append(name)
                return None
        sys.meta_path.insert(0, Spy())
        del sys.modules["funasr"], sys.modules["funasr.auto_model"]
        del sys.modules["models.zorvan3_asr_17b"]
        third = importlib.import_module("models.zorvan3_asr_17b")
        reloaded = importlib.reload(m)
        print(json.dumps({
            "again": again is m,
            "third": third is m,
            "reloaded": reloaded is m,
            "entry": sys.modules["models.zorvan3_asr_17b"] is m,
            "attr": models.zorvan3_asr_17b is m,
            "sample_rate": m.SAMPLE_RATE,
            "np": m.np,
            "classes": all(a is b for a, b in zip(classes, (
                m._Zorvan3ASR17BMixin, m.Zorvan3ASR17BOfflineASR, m.Zorvan3ASR17BStreamASR))),
            "cache": m._Zorvan3ASR17BMixin._funasr_model_cache is cache,
            "looked_up": looked_up,
        }))
        """
    )
    assert out == {
        "again": True,
        "third": True,
        "reloaded": True,
        "entry": True,
        "attr": True,
        "sample_rate": "rebound",
        "np": "rebound np",
        "classes": True,
        "cache": True,
        "looked_up": [],
    }


def test_module_entry_and_dunder_attributes(mod):
    import models

    assert sys.modules[NAME] is mod
    assert models.zorvan3_asr_17b is mod
    assert mod.__name__ == NAME
    assert mod.__package__ == "models"
    assert mod.__file__ == mod.__spec__.origin
    assert mod.__loader__ is mod.__spec__.loader
    assert not hasattr(mod, "__path__")
    assert mod.__builtins__ is builtins


def test_module_globals_in_order_with_their_values(mod, child):
    from funasr import AutoModel
    from models.base_asr import BaseASR, resolve_device
    from tarsk_asr_config import ModelType
    from tarsk_asr_log import logger
    from utils.audio import normalize_audio
    from utils.model_manager import resolve_modelscope_cache

    # The order as the import left it: a test that deletes and restores a
    # global in this process moves it to the end.
    names = child(
        """
        import json
        import models.zorvan3_asr_17b as m
        print(json.dumps(list(vars(m))))
        """
    )
    first = names.index("threading")
    assert all(n.startswith("__") and n.endswith("__") for n in names[:first])
    assert names[first:] == MODULE_GLOBALS

    expected = {
        "threading": threading,
        "time": time,
        "Any": typing.Any,
        "Dict": typing.Dict,
        "List": typing.List,
        "Optional": typing.Optional,
        "np": numpy,
        "AutoModel": AutoModel,
        "logger": logger,
        "BaseASR": BaseASR,
        "resolve_device": resolve_device,
        "normalize_audio": normalize_audio,
        "resolve_modelscope_cache": resolve_modelscope_cache,
        "ModelType": ModelType,
    }
    for name, value in expected.items():
        assert vars(mod)[name] is value, name
    assert type(mod.SAMPLE_RATE) is int and mod.SAMPLE_RATE == 16000
    assert type(mod.__test__) is dict and mod.__test__ == {}


# ---- creation and execution steps, driven directly ----------------------


def test_creation_copies_spec_attributes(child, mod):
    out = child(
        f"""
        import _imp, json

        class Full:
            name = "models.zorvan3_asr_17b"
            origin = {mod.__file__!r}
            loader = "the loader"
            parent = "the parent"
            submodule_search_locations = ["somewhere"]

        class Bare:
            name = "models.zorvan3_asr_17b"
            origin = {mod.__file__!r}
            submodule_search_locations = None

        class Broken(Full):
            @property
            def parent(self):
                raise LookupError("no parent here")

        full = _imp.create_dynamic(Full())
        bare = _imp.create_dynamic(Bare())
        try:
            _imp.create_dynamic(Broken())
            broken = None
        except LookupError as e:
            broken = str(e)
        print(json.dumps({{
            "full": [full.__name__, full.__loader__, full.__file__, full.__package__,
                     full.__path__],
            "bare": [bare.__loader__, bare.__file__, bare.__package__, hasattr(bare, "__path__")],
            "broken": broken,
        }}))
        """
    )
    assert out == {
        "full": [NAME, "the loader", mod.__file__, "the parent", ["somewhere"]],
        "bare": [None, mod.__file__, None, False],
        "broken": "no parent here",
    }


def test_execution_enters_registry_once_and_refuses_another_module_object(child):
    out = child(
        """
        import _imp, importlib.util, json, sys
        module_spec = importlib.util.find_spec("models.zorvan3_asr_17b")
        first = _imp.create_dynamic(module_spec)
        second = _imp.create_dynamic(module_spec)
        absent_before = "models.zorvan3_asr_17b" not in sys.modules
        _imp.exec_dynamic(first)
        entered = sys.modules.get("models.zorvan3_asr_17b") is first
        try:
            _imp.exec_dynamic(second)
            refused = None
        except RuntimeError as e:
            refused = str(e)
        third = _imp.create_dynamic(module_spec)
        print(json.dumps({
            "distinct_before_exec": first is not second,
            "absent_before": absent_before,
            "entered": entered,
            "refused": refused,
            "created_after_exec_is_first": third is first,
            "second_untouched": not hasattr(second, "SAMPLE_RATE"),
            "first_works": first.SAMPLE_RATE,
        }))
        """
    )
    assert out == {
        "distinct_before_exec": True,
        "absent_before": True,
        "entered": True,
        "refused": "Module 'zorvan3_asr_17b' has already been imported. "
        "Re-initialisation is not supported.",
        "created_after_exec_is_first": True,
        "second_untouched": True,
        "first_works": 16000,
    }


def test_execution_leaves_a_present_registry_entry_alone(child):
    out = child(
        """
        import _imp, importlib.util, json, sys
        module_spec = importlib.util.find_spec("models.zorvan3_asr_17b")
        placeholder = object()
        sys.modules["models.zorvan3_asr_17b"] = placeholder
        module = _imp.create_dynamic(module_spec)
        _imp.exec_dynamic(module)
        print(json.dumps({
            "kept": sys.modules["models.zorvan3_asr_17b"] is placeholder,
            "executed": module.SAMPLE_RATE,
        }))
        """
    )
    assert out == {"kept": True, "executed": 16000}


# ---- the ten imports -------------------------------------------------------

# Module objects that log every attribute read. The import function, given
# requested names, reads `__path__` of the module it found; a module used
# unchanged is only asked for the requested names.
FAKE_MODULE = """
import json, sys, types
reads = []
class Watched(types.ModuleType):
    def __getattribute__(self, attr):
        reads.append((object.__getattribute__(self, "__name__"), attr))
        return super().__getattribute__(attr)
def fake(name, **attrs):
    module = Watched(name)
    for k, v in attrs.items():
        setattr(module, k, v)
    sys.modules[name] = module
    return module
def reads_of(name, *attrs):
    return [attr for module, attr in reads if module == name and attr in attrs]
def import_error():
    import traceback
    try:
        import models.zorvan3_asr_17b
    except ImportError as e:
        return [type(e).__name__, str(e), traceback.extract_tb(e.__traceback__)[-1].name,
                "models.zorvan3_asr_17b" in sys.modules]
    return None
"""


def test_cached_module_with_every_name_is_used_unchanged(child):
    out = child(
        FAKE_MODULE
        + """
import numpy, threading
sentinel = object()
audio = fake("utils.audio", normalize_audio=sentinel)
np_copy = fake("numpy", **{k: v for k, v in vars(numpy).items() if not k.startswith("__")})
import models.zorvan3_asr_17b as m
print(json.dumps({
    "normalize_audio": m.normalize_audio is sentinel,
    "np": m.np is np_copy,
    "threading": m.threading is threading,
    "reads": reads_of("utils.audio", "__path__", "normalize_audio"),
}))
"""
    )
    assert out == {
        "normalize_audio": True,
        "np": True,
        "threading": True,
        # hasattr, then the read that binds it; no import call.
        "reads": ["normalize_audio", "normalize_audio"],
    }


def test_cached_module_lacking_a_name_goes_through_import_and_fails(child):
    out = child(
        FAKE_MODULE
        + """
fake("tarsk_asr_config")
print(json.dumps({"error": import_error(), "path_read": "__path__" in reads_of("tarsk_asr_config", "__path__")}))
"""
    )
    assert out == {
        "error": ["ImportError", "cannot import name ModelType", INIT_ENTRY, False],
        "path_read": True,
    }


def test_missing_name_of_a_package_is_imported_as_its_submodule(child):
    # The requested names reach the import function: for a package it
    # imports a missing name as a submodule.
    out = child(
        FAKE_MODULE
        + """
import importlib.abc, importlib.machinery
package = fake("utils.audio", __path__=[])
asked = []
class Loader(importlib.abc.Loader):
    def create_module(self, module_spec):
        return None
    def exec_module(self, module):
        module.made_by_finder = True
class Finder:
    def find_spec(self, name, path=None, target=None):
        if name.startswith("utils.audio."):
            asked.append(name)
            return importlib.machinery.ModuleSpec(name, Loader())
        return None
sys.meta_path.insert(0, Finder())
import models.zorvan3_asr_17b as m
sub = sys.modules.get("utils.audio.normalize_audio")
print(json.dumps({
    "asked": asked,
    "bound": sub is not None and m.normalize_audio is sub and sub.made_by_finder,
}))
"""
    )
    assert out == {"asked": ["utils.audio.normalize_audio"], "bound": True}


def test_missing_attribute_falls_back_to_dotted_registry_entry(child):
    out = child(
        FAKE_MODULE
        + """
sentinel = object()
fake("utils.audio")
sys.modules["utils.audio.normalize_audio"] = sentinel
import models.zorvan3_asr_17b as m
print(json.dumps({"bound": m.normalize_audio is sentinel}))
"""
    )
    assert out == {"bound": True}


@pytest.mark.parametrize(
    "module, attrs, missing",
    [
        ("models.base_asr", {"BaseASR": "object"}, "resolve_device"),
        ("utils.model_manager", {}, "resolve_modelscope_cache"),
        ("typing", {"Any": "1", "Dict": "2", "Optional": "4"}, "List"),
    ],
)
def test_cannot_import_name_text(child, module, attrs, missing):
    attr_text = ", ".join(f"{k}={v}" for k, v in attrs.items())
    out = child(
        FAKE_MODULE
        + f"""
import numpy, threading, logging
fake({module!r}, {attr_text})
print(json.dumps({{"error": import_error()}}))
"""
    )
    assert out == {"error": ["ImportError", f"cannot import name {missing}", INIT_ENTRY, False]}


def test_missing_toolkit_fails_import_then_installing_it_succeeds(child, host_copy):
    host = host_copy()
    hidden = host.parent / "hidden_funasr"
    shutil.move(str(host / "funasr"), str(hidden))
    out = child(
        f"""
        import gc, importlib, json, shutil, sys, traceback
        import models
        seen = {{}}
        class Spy:
            def find_spec(self, name, path=None, target=None):
                if name == "funasr":
                    seen["module"] = sys.modules.get("models.zorvan3_asr_17b")
                return None
        sys.meta_path.insert(0, Spy())
        try:
            import models.zorvan3_asr_17b
            error = None
        except ImportError as e:
            error = [type(e).__name__, str(e), e.name,
                     [f.name for f in traceback.extract_tb(e.__traceback__)]]
        failed = seen["module"]
        engines = [o for o in gc.get_objects()
                   if isinstance(o, type) and o.__name__.startswith("Zorvan3ASR17B")]
        state = {{
            "error": error,
            "registered": "models.zorvan3_asr_17b" in sys.modules,
            "package_attr": hasattr(models, "zorvan3_asr_17b"),
            "engines": len(engines),
            "bound_before_failure": [n for n in ("np", "AutoModel", "logger") if n in vars(failed)],
        }}
        shutil.move({str(hidden)!r}, {str(host / "funasr")!r})
        importlib.invalidate_caches()
        import models.zorvan3_asr_17b as m
        import funasr
        state["later"] = [m is not failed, m.AutoModel is funasr.AutoModel,
                          m.Zorvan3ASR17BOfflineASR.__name__]
        print(json.dumps(state))
        """,
        host=host,
    )
    assert out == {
        "error": ["ModuleNotFoundError", "No module named 'funasr'", "funasr", ["<module>", INIT_ENTRY]],
        "registered": False,
        "package_attr": False,
        "engines": 0,
        "bound_before_failure": ["np"],
        "later": [True, True, "Zorvan3ASR17BOfflineASR"],
    }


def test_error_of_an_imported_module_propagates_and_later_statements_do_not_run(child, host_copy):
    host = host_copy()
    (host / "tarsk_asr_config.py").write_text('raise LookupError("config broken")\n')
    out = child(
        """
        import json, sys, traceback
        seen = {}
        class Spy:
            def find_spec(self, name, path=None, target=None):
                if name == "tarsk_asr_config":
                    seen["module"] = sys.modules.get("models.zorvan3_asr_17b")
                return None
        sys.meta_path.insert(0, Spy())
        try:
            import models.zorvan3_asr_17b
            error = None
        except LookupError as e:
            error = [type(e).__name__, str(e), [f.name for f in traceback.extract_tb(e.__traceback__)]]
        bound = [n for n in vars(seen["module"]) if not n.startswith("__")]
        print(json.dumps({"error": error, "bound": bound,
                          "registered": "models.zorvan3_asr_17b" in sys.modules}))
        """,
        host=host,
    )
    assert out["error"][:2] == ["LookupError", "config broken"]
    assert INIT_ENTRY in out["error"][2]
    assert out["bound"] == MODULE_GLOBALS[: MODULE_GLOBALS.index("ModelType")]
    assert out["registered"] is False


# ---- version warning --------------------------------------------------------

# The probe copy believes it was built for the minor version before the one
# it was built for, which is the one running the tests.
RUNTIME = sys.version_info
VERSION_TEXT = (
    f"compile time Python version 3.{RUNTIME.minor - 1} of module 'models.zorvan3_asr_17b' "
    f"does not match runtime version 3.{RUNTIME.minor}"
)


@pytest.fixture
def mismatched_host(host_copy, version_probe_dir):
    """A host whose module believes it was built for the previous minor version."""
    host = host_copy()
    for so in (host / "models").glob("zorvan3_asr_17b*.so"):
        so.unlink()
    probes = list(Path(version_probe_dir).glob("zorvan3_asr_17b*.so"))
    assert len(probes) == 1, probes
    shutil.copy2(probes[0], host / "models" / probes[0].name)
    return host


def test_version_mismatch_warns_and_import_goes_on(child, mismatched_host):
    out = child(
        """
        import json, warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import models.zorvan3_asr_17b as m
        print(json.dumps({
            "warnings": [[w.category.__name__, str(w.message)] for w in caught],
            "imported": m.SAMPLE_RATE,
        }))
        """,
        host=mismatched_host,
    )
    assert out == {"warnings": [["RuntimeWarning", VERSION_TEXT]], "imported": 16000}


def test_version_warning_as_error_fails_import(child, mismatched_host):
    out = child(
        """
        import json, sys, traceback, warnings
        warnings.simplefilter("error", RuntimeWarning)
        try:
            import models.zorvan3_asr_17b
            error = None
        except RuntimeWarning as e:
            error = [type(e).__name__, str(e), [f.name for f in traceback.extract_tb(e.__traceback__)]]
        registered = "models.zorvan3_asr_17b" in sys.modules
        warnings.resetwarnings()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import models.zorvan3_asr_17b as m
        print(json.dumps({
            "error": error,
            "registered": registered,
            "later": [m.SAMPLE_RATE, [str(w.message) for w in caught]],
        }))
        """,
        host=mismatched_host,
    )
    assert out == {
        "error": ["RuntimeWarning", VERSION_TEXT, ["<module>", INIT_ENTRY]],
        "registered": False,
        "later": [16000, [VERSION_TEXT]],
    }


# ---- a second interpreter ---------------------------------------------------

INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)


def test_second_interpreter_is_refused(child, mod, tmp_path):
    host = str(Path(mod.__file__).resolve().parents[1])
    report = str(tmp_path / "sub.json")
    # Run inside the sub-interpreter: the exception as the importing code sees it.
    inner = textwrap.dedent(
        f"""
        import json, sys
        sys.path.insert(0, {host!r})
        try:
            import models.zorvan3_asr_17b
            result = None
        except BaseException as e:
            result = [type(e).__name__, str(e)]
        with open({report!r}, "w") as f:
            json.dump(result, f)
        """
    )
    # The same import left uncaught: how run_string reports it.
    uncaught = f"import sys; sys.path.insert(0, {host!r}); import models.zorvan3_asr_17b"
    out = child(
        f"""
        import json
        from conftest import subinterpreter_create, subinterpreter_destroy, subinterpreter_run
        import models.zorvan3_asr_17b as m

        outcome = {{}}
        for isolated in (False, True):
            iid = subinterpreter_create(isolated)
            subinterpreter_run(iid, {inner!r})
            with open({report!r}) as f:
                caught_inside = json.load(f)
            surfaced = subinterpreter_run(iid, {uncaught!r})
            subinterpreter_destroy(iid)
            outcome["isolated" if isolated else "shared"] = [caught_inside, surfaced]

        import models.zorvan3_asr_17b as again
        outcome["main"] = [again is m, m._Zorvan3ASR17BMixin._convert_funasr_results([{{"text": "t"}}])]
        print(json.dumps(outcome))
        """,
        extra_path=[Path(__file__).resolve().parent],
    )
    # The module's own refusal, in an interpreter that shares the main one's GIL.
    assert out["shared"] == [
        ["ImportError", INTERPRETER_CHANGE],
        ["ImportError", INTERPRETER_CHANGE],
    ]
    # An isolated interpreter (its own GIL) is refused by the import system
    # before the module's creation step runs; it is an ImportError all the same.
    assert out["isolated"][0][0] == "ImportError"
    assert out["isolated"][1][0] == "ImportError"
    assert out["main"] == [True, [{"text": "t", "language": ""}]]
