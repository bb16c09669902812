"""The module, its three classes and their sixteen method objects, as the
host sees them: names, documentation, namespaces, defaults, annotations,
binding, signatures, help(), garbage collection and class creation under
unusual bases."""

import gc
import inspect
import json
import pydoc
import re
import shutil
import textwrap
import threading
import types
from pathlib import Path

import pytest

NAME = "models.zorvan3_asr_17b"
INIT_ENTRY = "init models.zorvan3_asr_17b"
MIXIN, OFFLINE, STREAM = "_Zorvan3ASR17BMixin", "Zorvan3ASR17BOfflineASR", "Zorvan3ASR17BStreamASR"
NO = inspect.Parameter.empty
LIST_OF_DICTS = "List[Dict[str, Any]]"

METHOD_DOCS = {
    "_Zorvan3ASR17BMixin._get_or_create_funasr_model": (
        "_Zorvan3ASR17BMixin._get_or_create_funasr_model(cls, dict config: Dict[str, Any]) -> Any\n"
        "\n"
        "获取或创建 FunASR AutoModel（Zorvan3-ASR）。"
    ),
    "_Zorvan3ASR17BMixin.clear_cache_except": "_Zorvan3ASR17BMixin.clear_cache_except(cls, str keep_key: Optional[str] = None)",
    "_Zorvan3ASR17BMixin._load_funasr_model": (
        "_Zorvan3ASR17BMixin._load_funasr_model(self) -> None\n"
        "\n"
        "加载 FunASR AutoModel。"
    ),
    "_Zorvan3ASR17BMixin._transcribe_with_funasr": (
        "_Zorvan3ASR17BMixin._transcribe_with_funasr(self, audio: np.ndarray, str language: str, bool output_timestamp: Optional[bool] = None) -> List[Dict[str, Any]]\n"
        "\n"
        "使用 FunASR AutoModel 转写。"
    ),
    "_Zorvan3ASR17BMixin._convert_funasr_results": (
        "_Zorvan3ASR17BMixin._convert_funasr_results(list funasr_results: List[Dict[str, Any]]) -> List[Dict[str, Any]]\n"
        "\n"
        "将 FunASR 结果转换为 TarskASR 格式。"
    ),
    "Zorvan3ASR17BOfflineASR.__init__": (
        "Zorvan3ASR17BOfflineASR.__init__(self, str dtype: str = '', int max_inference_batch_size: int = 32, int max_new_tokens: int = 256, int ncpu: int = 4, **kwargs)\n"
        "\n"
        "Initialize Zorvan3-ASR-1.7B offline ASR.\n"
        "\n"
        "Args:\n"
        "    dtype: 推理 dtype（fp16/bf16/fp32/float32），留空按 device 自动选择\n"
        "    max_inference_batch_size: 推理批大小上限\n"
        "    max_new_tokens: 单段最大生成 token 数\n"
        "    ncpu: CPU 线程数\n"
        "    **kwargs: 转发给 BaseASR 的公共参数（model/device/language/model_type/\n"
        "        spk_*/vad_model/enable_spk 等）"
    ),
    "Zorvan3ASR17BOfflineASR.load": "Zorvan3ASR17BOfflineASR.load(self)",
    "Zorvan3ASR17BOfflineASR.transcribe": "Zorvan3ASR17BOfflineASR.transcribe(self, audio: np.ndarray, str language: str = 'zh', **kwargs) -> List[Dict[str, Any]]",
    "Zorvan3ASR17BOfflineASR.stream_generate": (
        "Zorvan3ASR17BOfflineASR.stream_generate(self, audio: np.ndarray, bool is_final: bool = False, str language: str = 'zh') -> List[Dict[str, Any]]\n"
        "\n"
        "离线模型不提供真流式，直接退化为整段转写。"
    ),
    "Zorvan3ASR17BOfflineASR.reset": "Zorvan3ASR17BOfflineASR.reset(self)",
    "Zorvan3ASR17BStreamASR.__init__": (
        "Zorvan3ASR17BStreamASR.__init__(self, str dtype: str = '', int max_inference_batch_size: int = 32, int max_new_tokens: int = 256, double streaming_segment_sec: float = 3.0, int ncpu: int = 4, **kwargs)\n"
        "\n"
        "Initialize Zorvan3-ASR-1.7B streaming ASR.\n"
        "\n"
        "Args:\n"
        "    dtype: 推理 dtype（fp16/bf16/fp32/float32），留空按 device 自动选择\n"
        "    max_inference_batch_size: 推理批大小上限\n"
        "    max_new_tokens: 单段最大生成 token 数\n"
        "    streaming_segment_sec: 模拟流式分段长度（秒）\n"
        "    ncpu: CPU 线程数\n"
        "    **kwargs: 转发给 BaseASR 的公共参数（model/device/language/model_type 等）"
    ),
    "Zorvan3ASR17BStreamASR.load": "Zorvan3ASR17BStreamASR.load(self)",
    "Zorvan3ASR17BStreamASR.transcribe": "Zorvan3ASR17BStreamASR.transcribe(self, audio: np.ndarray, str language: str = 'zh', **kwargs) -> List[Dict[str, Any]]",
    "Zorvan3ASR17BStreamASR._extract_segment": (
        "Zorvan3ASR17BStreamASR._extract_segment(self, int n_samples: int) -> tuple\n"
        "\n"
        "从缓冲区提取前 n_samples 个样本，返回 (segment, remaining_list)。"
    ),
    "Zorvan3ASR17BStreamASR.stream_generate": "Zorvan3ASR17BStreamASR.stream_generate(self, audio: np.ndarray, bool is_final: bool = False, str language: str = 'zh') -> List[Dict[str, Any]]",
    "Zorvan3ASR17BStreamASR.reset": "Zorvan3ASR17BStreamASR.reset(self)",
}
MODULE_DOC = (
    "Zorvan3-ASR-1.7B 实现（统一使用 FunASR AutoModel）。\n"
    "\n"
    "FunASR 1.4.1+ 内置 Zorvan3-ASR 支持（funasr.models.zorvan3_asr.model.Zorvan3ASR），\n"
    "底层仍依赖 zorvan-asr 包，但 TarskASR 不再直接调用 zorvan-asr API，全部通过 FunASR AutoModel 加载。\n"
)

CLASS_DOCS = {
    MIXIN: "Zorvan3-ASR-1.7B 公共逻辑（FunASR AutoModel）。",
    OFFLINE: "Zorvan3-ASR-1.7B 离线转写（用于文件上传等离线场景）。",
    STREAM: (
        "Zorvan3-ASR-1.7B 流式转写（分段模拟流式）。\n"
        "\n"
        "    策略：累积音频，每当达到 ``streaming_segment_sec`` 切一段进行转写并返回；\n"
        "    ``is_final=True`` 时转写剩余尾部。每段只转写一次，避免 O(n²) 开销。\n"
        "    "
    ),
}

# The method table: (class, method, wrapping, parameters after self or cls as
# (name, annotation, default), takes **kwargs, return annotation).
INIT_PARAMS = [("dtype", "str", ""), ("max_inference_batch_size", "int", 32), ("max_new_tokens", "int", 256)]
TRANSCRIBE_PARAMS = [("audio", "np.ndarray", NO), ("language", "str", "zh")]
STREAM_GENERATE_PARAMS = [("audio", "np.ndarray", NO), ("is_final", "bool", False), ("language", "str", "zh")]
METHODS = [
    (MIXIN, "_get_or_create_funasr_model", classmethod, [("config", "Dict[str, Any]", NO)], False, "Any"),
    (MIXIN, "clear_cache_except", classmethod, [("keep_key", "Optional[str]", None)], False, None),
    (MIXIN, "_load_funasr_model", None, [], False, "None"),
    (
        MIXIN,
        "_transcribe_with_funasr",
        None,
        [("audio", "np.ndarray", NO), ("language", "str", NO), ("output_timestamp", "Optional[bool]", None)],
        False,
        LIST_OF_DICTS,
    ),
    (MIXIN, "_convert_funasr_results", staticmethod, [("funasr_results", LIST_OF_DICTS, NO)], False, LIST_OF_DICTS),
    (OFFLINE, "__init__", None, INIT_PARAMS + [("ncpu", "int", 4)], True, None),
    (OFFLINE, "load", None, [], False, None),
    (OFFLINE, "transcribe", None, TRANSCRIBE_PARAMS, True, LIST_OF_DICTS),
    (OFFLINE, "stream_generate", None, STREAM_GENERATE_PARAMS, False, LIST_OF_DICTS),
    (OFFLINE, "reset", None, [], False, None),
    (STREAM, "__init__", None, INIT_PARAMS + [("streaming_segment_sec", "float", 3.0), ("ncpu", "int", 4)], True, None),
    (STREAM, "load", None, [], False, None),
    (STREAM, "transcribe", None, TRANSCRIBE_PARAMS, True, LIST_OF_DICTS),
    (STREAM, "_extract_segment", None, [("n_samples", "int", NO)], False, "tuple"),
    (STREAM, "stream_generate", None, STREAM_GENERATE_PARAMS, False, LIST_OF_DICTS),
    (STREAM, "reset", None, [], False, None),
]
METHOD_IDS = [f"{c}.{m}" for c, m, *_ in METHODS]


def function_of(mod, cls_name, method):
    """The function object itself, unwrapped from classmethod/staticmethod."""
    member = vars(getattr(mod, cls_name))[method]
    return getattr(member, "__func__", member)


@pytest.fixture
def classes(mod):
    return types.SimpleNamespace(
        M=mod._Zorvan3ASR17BMixin, O=mod.Zorvan3ASR17BOfflineASR, S=mod.Zorvan3ASR17BStreamASR
    )


@pytest.fixture
def host_with_base(tmp_path, mod):
    """A copy of the test host whose models/base_asr.py ends with `extra`,
    which may rebind BaseASR."""
    source = Path(mod.__file__).resolve().parents[1]

    def make(extra):
        dest = tmp_path / "host"
        shutil.copytree(source, dest, ignore=shutil.ignore_patterns("__pycache__"))
        base = dest / "models" / "base_asr.py"
        base.write_text(base.read_text() + "\n" + textwrap.dedent(extra))
        return dest

    return make


# ---- module and classes -----------------------------------------------------


def test_module_doc(mod):
    assert mod.__doc__ == MODULE_DOC


@pytest.mark.parametrize("name", [MIXIN, OFFLINE, STREAM])
def test_class_identity(mod, name):
    cls = getattr(mod, name)
    assert cls.__doc__ == CLASS_DOCS[name]
    assert cls.__module__ == NAME
    assert cls.__qualname__ == name
    assert cls.__name__ == name
    assert type(cls) is type


def test_bases_and_method_resolution_order(classes):
    from models.base_asr import BaseASR

    assert classes.M.__bases__ == (object,)
    assert classes.M.__mro__ == (classes.M, object)
    for engine in (classes.O, classes.S):
        assert engine.__bases__ == (classes.M, BaseASR)
        assert engine.__mro__[:3] == (engine, classes.M, BaseASR)
        assert engine.__mro__[2:] == BaseASR.__mro__
        assert "__orig_bases__" not in vars(engine)
    assert "__init__" not in vars(classes.M)


def test_namespace_order(child):
    # In a fresh interpreter: reading an engine's __annotations__ (help()
    # does) stores an empty dictionary in its namespace, as for any class.
    # type() keeps __qualname__ out of the class dictionary, as for a class
    # statement; its place in the namespace is checked with a recording
    # __prepare__ below.
    out = child(
        """
        import json
        import models.zorvan3_asr_17b as m
        classes = (m._Zorvan3ASR17BMixin, m.Zorvan3ASR17BOfflineASR, m.Zorvan3ASR17BStreamASR)
        print(json.dumps([list(vars(c)) for c in classes] + [vars(classes[0])["__annotations__"]]))
        """
    )
    assert out == [
        [
            "__module__",
            "__doc__",
            "__annotations__",
            "_funasr_model_cache",
            "_funasr_cache_lock",
            "_get_or_create_funasr_model",
            "clear_cache_except",
            "_load_funasr_model",
            "_transcribe_with_funasr",
            "_convert_funasr_results",
            "__dict__",
            "__weakref__",
        ],
        ["__module__", "__doc__", "__init__", "load", "transcribe", "stream_generate", "reset"],
        ["__module__", "__doc__", "__init__", "load", "transcribe", "_extract_segment", "stream_generate", "reset"],
        {"_funasr_model_cache": "Dict[str, Any]"},
    ]


def test_wrapping_of_class_and_static_methods(mod):
    for cls_name, method, wrapping, *_ in METHODS:
        member = vars(getattr(mod, cls_name))[method]
        if wrapping is None:
            assert type(member) is type(function_of(mod, MIXIN, "_load_funasr_model")), method
            assert type(member).__name__ == "function"
        else:
            assert type(member) is wrapping, method


def test_cache_and_lock_are_one_per_process(classes):
    cache = vars(classes.M)["_funasr_model_cache"]
    lock = vars(classes.M)["_funasr_cache_lock"]
    assert type(cache) is dict
    assert type(lock) is type(threading.Lock())
    assert not lock.locked()
    for owner in (classes.M, classes.O, classes.S):
        assert owner._funasr_model_cache is cache
        assert owner._funasr_cache_lock is lock
    for engine in (classes.O, classes.S):
        assert "_funasr_model_cache" not in vars(engine) and "_funasr_cache_lock" not in vars(engine)
        instance = object.__new__(engine)
        assert instance._funasr_model_cache is cache and instance._funasr_cache_lock is lock


def test_lock_comes_from_threading_lock_at_class_creation(child):
    out = child(
        """
        import json, threading
        made = []
        real_lock = threading.Lock
        def recording_lock(*args, **kwargs):
            lock = real_lock()
            made.append((args, kwargs, lock))
            return lock
        threading.Lock = recording_lock
        import models.zorvan3_asr_17b as m
        threading.Lock = real_lock
        print(json.dumps({
            "calls": [[list(a), k] for a, k, _ in made],
            "is_it": len(made) == 1 and m._Zorvan3ASR17BMixin._funasr_cache_lock is made[0][2],
        }))
        """
    )
    assert out == {"calls": [[[], {}]], "is_it": True}


# ---- method objects -----------------------------------------------------------


@pytest.mark.parametrize("cls_name, method, wrapping, params, kwargs, ret", METHODS, ids=METHOD_IDS)
def test_method_attributes(mod, cls_name, method, wrapping, params, kwargs, ret):
    f = function_of(mod, cls_name, method)
    assert f.__name__ == method
    assert f.__qualname__ == f"{cls_name}.{method}"
    assert f.__module__ == NAME
    assert f.__kwdefaults__ is None

    defaults = tuple(d for _, _, d in params if d is not NO)
    if defaults:
        assert f.__defaults__ == defaults
        assert [type(d) for d in f.__defaults__] == [type(d) for d in defaults]
    else:
        assert f.__defaults__ is None

    annotations = [(n, a) for n, a, _ in params] + ([("return", ret)] if ret else [])
    assert type(f.__annotations__) is dict
    assert list(f.__annotations__.items()) == annotations


@pytest.mark.parametrize("qualname", list(METHOD_DOCS))
def test_method_doc(mod, qualname):
    cls_name, method = qualname.split(".")
    f = function_of(mod, cls_name, method)
    assert f.__doc__ == METHOD_DOCS[qualname]
    # Read through the class or an instance, the same text.
    assert getattr(getattr(mod, cls_name), method).__doc__ == METHOD_DOCS[qualname]


@pytest.mark.parametrize("cls_name, method, wrapping, params, kwargs, ret", METHODS, ids=METHOD_IDS)
def test_signature(mod, cls_name, method, wrapping, params, kwargs, ret):
    P = inspect.Parameter
    expected = []
    if wrapping is not staticmethod:
        expected.append(P("cls" if wrapping is classmethod else "self", P.POSITIONAL_OR_KEYWORD))
    expected += [P(n, P.POSITIONAL_OR_KEYWORD, default=d, annotation=a) for n, a, d in params]
    if kwargs:
        expected.append(P("kwargs", P.VAR_KEYWORD))
    expected = inspect.Signature(expected, return_annotation=ret if ret else inspect.Signature.empty)

    f = function_of(mod, cls_name, method)
    assert inspect.signature(f) == expected
    # Through the class: a class method is bound to it, the others are not.
    through_class = inspect.signature(getattr(getattr(mod, cls_name), method))
    if wrapping is classmethod:
        assert list(through_class.parameters) == list(expected.parameters)[1:]
    else:
        assert through_class == expected


def test_engine_class_signature_is_its_initialiser(classes):
    assert str(inspect.signature(classes.O)) == (
        "(dtype: 'str' = '', max_inference_batch_size: 'int' = 32, max_new_tokens: 'int' = 256, "
        "ncpu: 'int' = 4, **kwargs)"
    )
    assert str(inspect.signature(classes.S)) == (
        "(dtype: 'str' = '', max_inference_batch_size: 'int' = 32, max_new_tokens: 'int' = 256, "
        "streaming_segment_sec: 'float' = 3.0, ncpu: 'int' = 4, **kwargs)"
    )


def test_binding_like_python_functions(classes):
    for engine in (classes.O, classes.S):
        instance = object.__new__(engine)
        load = vars(engine)["load"]
        bound = instance.load
        assert type(bound) is types.MethodType
        assert bound.__self__ is instance and bound.__func__ is load
        assert engine.load is load
        assert load.__get__(None, engine) is load
        assert load.__get__(instance, engine).__self__ is instance
        # The mixin's instance methods bind the same way through an engine.
        assert instance._load_funasr_model.__func__ is vars(classes.M)["_load_funasr_model"]

        for owner in (engine, instance):
            clear = owner.clear_cache_except
            assert type(clear) is types.MethodType
            assert clear.__self__ is engine
            assert clear.__func__ is vars(classes.M)["clear_cache_except"].__func__
            # Nothing implicit for the static method.
            assert owner._convert_funasr_results is vars(classes.M)["_convert_funasr_results"].__func__
            assert owner._convert_funasr_results([{"text": "a"}]) == [{"text": "a", "language": ""}]
    assert classes.M.clear_cache_except.__self__ is classes.M


def test_zero_argument_super_resolves_against_the_defining_class(classes, probe):
    from models.base_asr import BaseASR

    order = []

    class Between(BaseASR):
        def __init__(self, **kwargs):
            order.append(("Between", sorted(kwargs)))
            super().__init__(**kwargs)

    for engine in (classes.O, classes.S):
        order.clear()
        probe.reset()

        class Sub(engine, Between):
            def __init__(self, **kwargs):
                order.append(("Sub", sorted(kwargs)))
                super().__init__(**kwargs)

        e = Sub(device="cpu")
        assert [name for name, _ in order] == ["Sub", "Between"]
        assert "device" in order[1][1] and "model" in order[1][1]
        assert [ev[1] for ev in probe.of("BaseASR.__init__")] == [e]


def test_implicit_argument_counts(classes):
    instance = object.__new__(classes.S)
    # cls is supplied by the class method binding, self by the instance, and
    # nothing by the static method.
    with pytest.raises(TypeError) as ei:
        classes.S.clear_cache_except(None, None)
    assert str(ei.value) == "clear_cache_except() takes at most 2 positional arguments (3 given)"
    with pytest.raises(TypeError) as ei:
        instance._extract_segment(1, 2)
    assert str(ei.value) == "_extract_segment() takes exactly 2 positional arguments (3 given)"
    with pytest.raises(TypeError) as ei:
        instance._convert_funasr_results([], [])
    assert str(ei.value) == "_convert_funasr_results() takes exactly 1 positional argument (2 given)"


def test_method_objects_take_attributes_and_weak_references(mod):
    import weakref

    f = function_of(mod, OFFLINE, "transcribe")
    assert weakref.ref(f)() is f
    assert repr(f).startswith("<function Zorvan3ASR17BOfflineASR.transcribe at ")


def test_methods_pickle_and_copy_by_reference_like_functions(mod):
    import copy
    import pickle

    for f in (function_of(mod, OFFLINE, "load"), function_of(mod, MIXIN, "_convert_funasr_results")):
        assert pickle.loads(pickle.dumps(f)) is f
        assert copy.copy(f) is f and copy.deepcopy(f) is f


def test_annotations_resolve_in_the_module_namespace(mod):
    import typing

    import numpy as np

    f = function_of(mod, STREAM, "stream_generate")
    assert f.__globals__ is vars(mod)
    hints = typing.get_type_hints(f)
    assert hints["audio"] is np.ndarray and hints["is_final"] is bool
    assert hints["return"] == typing.List[typing.Dict[str, typing.Any]]


# Python twins of the methods whose signatures help shows: how help writes a
# string annotation is the interpreter's (quoted up to 3.13, as written from
# 3.14), so the line to find is the one it writes for the twin.
def transcribe(self, audio: "np.ndarray", language: "str" = "zh", **kwargs) -> "List[Dict[str, Any]]":
    pass


def stream_generate(self, audio: "np.ndarray", is_final: "bool" = False, language: "str" = "zh"):
    pass


def clear_cache_except(keep_key: "Optional[str]" = None):
    pass


def one_line(text):
    # Newer help breaks a long signature over lines, one parameter a line;
    # read as one line again, it is the same signature.
    text = re.sub(r"\(\n\s*\|?\s*", "(", text)
    text = re.sub(r",\n\s*\|?\s*", ", ", text)
    return re.sub(r",?\n\s*\|?\s*\)", ")", text)


@pytest.mark.parametrize(
    "name, shown",
    [
        (
            OFFLINE,
            [
                transcribe,
                "离线模型不提供真流式，直接退化为整段转写。",
                "Zorvan3ASR17BOfflineASR.reset(self)",
                "Initialize Zorvan3-ASR-1.7B offline ASR.",
            ],
        ),
        (
            STREAM,
            [
                stream_generate,
                "Zorvan3ASR17BStreamASR.transcribe(self, audio: np.ndarray, str language: str = 'zh', **kwargs)",
                "Initialize Zorvan3-ASR-1.7B streaming ASR.",
                "策略：累积音频",
            ],
        ),
        (MIXIN, [clear_cache_except, "公共逻辑"]),
    ],
)
def test_help_renders(mod, name, shown):
    text = pydoc.render_doc(getattr(mod, name), renderer=pydoc.plaintext)
    joined = one_line(text)
    for piece in shown:
        if callable(piece):
            piece = one_line(pydoc.plaintext.document(piece)).splitlines()[0]
        assert piece in text or piece in joined


# ---- garbage collection -------------------------------------------------------


def test_engine_classes_and_their_init_are_collectable(child):
    out = child(
        """
        import gc, json, weakref
        import models.zorvan3_asr_17b as m
        out = {}
        for name in ("Zorvan3ASR17BOfflineASR", "Zorvan3ASR17BStreamASR"):
            cls = getattr(m, name)
            init = vars(cls)["__init__"]
            tracked = gc.is_tracked(init)
            refers = cls in gc.get_referents(init)
            cls_ref, init_ref = weakref.ref(cls), weakref.ref(init)
            del cls, init
            delattr(m, name)
            gc.collect()
            out[name] = [tracked, refers, cls_ref() is None, init_ref() is None]
        print(json.dumps(out))
        """
    )
    assert out == {
        "Zorvan3ASR17BOfflineASR": [True, True, True, True],
        "Zorvan3ASR17BStreamASR": [True, True, True, True],
    }


def test_a_cycle_through_a_method_attribute_is_collected(child):
    # Each method is dropped by its class, so that only the cycle through
    # its own __dict__ still holds it.
    out = child(
        """
        import gc, json, weakref
        import models.zorvan3_asr_17b as m

        def itself(fn):
            fn.me = fn

        def a_list(fn):
            fn.held = [fn]

        def a_bound_method(fn):
            engine = m.Zorvan3ASR17BStreamASR()
            fn.bound = fn.__get__(engine)

        out = {}
        for cls, name, close in ((m.Zorvan3ASR17BOfflineASR, "reset", itself),
                                 (m.Zorvan3ASR17BOfflineASR, "load", a_list),
                                 (m.Zorvan3ASR17BStreamASR, "reset", a_bound_method)):
            fn = vars(cls)[name]
            close(fn)
            gone = weakref.ref(fn)
            delattr(cls, name)
            del fn
            gc.collect()
            out[close.__name__] = gone() is None
        print(json.dumps(out))
        """
    )
    assert out == {"itself": True, "a_list": True, "a_bound_method": True}


# ---- class creation under unusual bases --------------------------------------

RECORDING_META = """
class _RecordingNamespace(dict):
    def __init__(self):
        super().__init__()
        self.order = []
    def __setitem__(self, key, value):
        self.order.append(key)
        super().__setitem__(key, value)

class Meta(type):
    prepared = []
    created = []
    @classmethod
    def __prepare__(mcls, name, bases, **kwds):
        ns = _RecordingNamespace()
        mcls.prepared.append((name, bases, kwds, ns))
        return ns
    def __new__(mcls, name, bases, ns, **kwds):
        mcls.created.append((name, bases, ns))
        return super().__new__(mcls, name, bases, ns, **kwds)

_PlainBaseASR = BaseASR
class BaseASR(_PlainBaseASR, metaclass=Meta):
    pass
"""


def test_most_derived_metaclass_and_its_prepare(child, host_with_base):
    host = host_with_base(RECORDING_META)
    out = child(
        """
        import json
        import models.zorvan3_asr_17b as m
        from models.base_asr import BaseASR, Meta
        M = m._Zorvan3ASR17BMixin
        out = {"types": [type(M).__name__, type(m.Zorvan3ASR17BOfflineASR).__name__,
                         type(m.Zorvan3ASR17BStreamASR).__name__]}
        for (name, bases, kwds, ns), created in zip(Meta.prepared[1:], Meta.created[1:]):
            out[name] = {
                "bases": bases == (M, BaseASR),
                "kwds": kwds,
                "order": ns.order,
                "same_call": created[0] == name and created[1] is bases and created[2] is ns,
            }
        print(json.dumps(out))
        """,
        host=host,
    )
    methods = {
        OFFLINE: ["__init__", "load", "transcribe", "stream_generate", "reset"],
        STREAM: ["__init__", "load", "transcribe", "_extract_segment", "stream_generate", "reset"],
    }
    assert out == {
        "types": ["type", "Meta", "Meta"],
        **{
            name: {
                "bases": True,
                "kwds": {},
                "order": ["__module__", "__qualname__", "__doc__"] + names,
                "same_call": True,
            }
            for name, names in methods.items()
        },
    }


MRO_ENTRIES_BASE = """
_RealBaseASR = BaseASR
class _Entries:
    calls = []
    def __mro_entries__(self, bases):
        _Entries.calls.append(bases)
        return (_RealBaseASR,)
BaseASR = _Entries()
"""


def test_base_with_mro_entries(child, host_with_base):
    host = host_with_base(MRO_ENTRIES_BASE)
    out = child(
        """
        import json
        import models.zorvan3_asr_17b as m
        import models.base_asr as base
        M = m._Zorvan3ASR17BMixin
        out = {"mixin_orig": "__orig_bases__" in vars(M),
               "calls": [c == (M, base.BaseASR) for c in base._Entries.calls]}
        for name in ("Zorvan3ASR17BOfflineASR", "Zorvan3ASR17BStreamASR"):
            cls = getattr(m, name)
            out[name] = [
                cls.__bases__ == (M, base._RealBaseASR),
                cls.__orig_bases__ == (M, base.BaseASR) and cls.__orig_bases__[1] is base.BaseASR,
                cls.__mro__[:3] == (cls, M, base._RealBaseASR),
                list(vars(cls))[-1],
            ]
        print(json.dumps(out))
        """,
        host=host,
    )
    assert out == {
        "mixin_orig": False,
        "calls": [True, True],
        OFFLINE: [True, True, True, "__orig_bases__"],
        STREAM: [True, True, True, "__orig_bases__"],
    }


@pytest.mark.parametrize(
    "extra, message",
    [
        (
            """
            class _MetaA(type): pass
            class _MetaB(type): pass
            class _A(metaclass=_MetaA): pass
            class _B(metaclass=_MetaB): pass
            class _Entries:
                def __mro_entries__(self, bases):
                    return (_A, _B)
            BaseASR = _Entries()
            """,
            "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
            "subclass of the metaclasses of all its bases",
        ),
        (
            """
            class _Entries:
                def __mro_entries__(self, bases):
                    return [object]
            BaseASR = _Entries()
            """,
            "__mro_entries__ must return a tuple",
        ),
        (
            """
            class _BadPrepare(type):
                @classmethod
                def __prepare__(mcls, name, bases, **kwds):
                    return 5 if name.startswith("Zorvan3") else {}
            _PlainBaseASR = BaseASR
            class BaseASR(_PlainBaseASR, metaclass=_BadPrepare):
                pass
            """,
            "_BadPrepare.__prepare__() must return a mapping, not int",
        ),
    ],
    ids=["metaclass-conflict", "mro-entries-not-tuple", "prepare-not-mapping"],
)
def test_failing_class_creation_fails_import(child, host_with_base, extra, message):
    host = host_with_base(extra)
    out = child(
        """
        import json, sys, traceback
        try:
            import models.zorvan3_asr_17b
            error = None
        except TypeError as e:
            error = [str(e), traceback.extract_tb(e.__traceback__)[-1].name]
        print(json.dumps({"error": error, "registered": "models.zorvan3_asr_17b" in sys.modules}))
        """,
        host=host,
    )
    assert out == {"error": [message, INIT_ENTRY], "registered": False}


def test_failing_class_creation_stops_the_statements(child, host_with_base):
    host = host_with_base(
        """
        import sys as _sys
        class _MetaA(type): pass
        class _MetaB(type): pass
        class _A(metaclass=_MetaA): pass
        class _B(metaclass=_MetaB): pass
        class _Entries:
            seen = []
            def __mro_entries__(self, bases):
                _Entries.seen.append(_sys.modules.get("models.zorvan3_asr_17b"))
                return (_A, _B)
        BaseASR = _Entries()
        """
    )
    out = child(
        """
        import json
        try:
            import models.zorvan3_asr_17b
        except TypeError:
            pass
        import models.base_asr as base
        (failed,) = base._Entries.seen
        names = list(vars(failed))
        print(json.dumps(names[names.index("SAMPLE_RATE"):]))
        """,
        host=host,
    )
    assert out == ["SAMPLE_RATE", MIXIN]


INIT_SUBCLASS_INSTANTIATES = """
_made = []
def _init_subclass(cls, **kwargs):
    if cls.__name__.startswith("Zorvan3"):
        _made.append(cls())
BaseASR.__init_subclass__ = classmethod(_init_subclass)
"""


def test_engine_built_while_its_class_is_created_does_not_crash(run_py, host_with_base):
    # The initialiser's super() is bound once the metaclass call returns;
    # a base whose __init_subclass__ already constructs the engine must get
    # an exception (or an engine), never a crash.
    host = host_with_base(INIT_SUBCLASS_INSTANTIATES)
    proc = run_py(
        textwrap.dedent(
            """
            try:
                import models.zorvan3_asr_17b
                print("imported")
            except Exception as e:
                print(type(e).__name__, e)
            """
        ),
        host=host,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip()


@pytest.mark.parametrize(
    "change, expected",
    [
        ('g["BaseASR"] = OtherBase', {"imported": True, "stream_bases": ["_Zorvan3ASR17BMixin", "OtherBase"]}),
        ('del g["BaseASR"]', {"imported": False, "error": ["NameError", "name 'BaseASR' is not defined"]}),
    ],
    ids=["rebound", "deleted"],
)
def test_bases_are_read_from_the_globals_when_each_class_is_made(child, host_with_base, change, expected):
    host = host_with_base(
        f"""
        import sys as _sys
        class OtherBase(BaseASR):
            pass
        def _after_offline(cls, **kwargs):
            if cls.__name__ == "Zorvan3ASR17BOfflineASR":
                g = vars(_sys.modules["models.zorvan3_asr_17b"])
                {change}
        BaseASR.__init_subclass__ = classmethod(_after_offline)
        """
    )
    out = child(
        """
        import json
        try:
            import models.zorvan3_asr_17b as m
            out = {"imported": True,
                   "stream_bases": [b.__name__ for b in m.Zorvan3ASR17BStreamASR.__bases__]}
        except Exception as e:
            out = {"imported": False, "error": [type(e).__name__, str(e)]}
        print(json.dumps(out))
        """,
        host=host,
    )
    assert out == expected
