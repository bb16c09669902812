// Every method: its shape, documentation, defaults and the body it runs.
#include "frame/method_table.h"

#include "adapter/adapter.h"
#include "engines/engines.h"
#include "frame/calling_rules.h"

namespace zorvan {

namespace {

// Defaults, created once at exec and shared by the functions that use them.
PyObject* d_offline_init = nullptr;    // ("", 32, 256, 4)
// The method tables further down store the address of these pointers, not their value, because the
// tables are built before init_defaults has made any tuple. A tuple lines up with the last
// parameters of its shape, so its length has to equal nparams minus nrequired: here 5 - 0 = 5.
PyObject* d_stream_init = nullptr;     // ("", 32, 256, 3.0, 4)
PyObject* d_language = nullptr;        // ("zh",)
PyObject* d_stream_generate = nullptr; // (False, "zh")
// init_defaults assigns this one last and tests it first, so a non-null value means the whole set
// exists.
PyObject* d_none = nullptr;            // (None,)

// ---- _Zorvan3ASR17BMixin ----

constexpr ParamSpec p_get_or_create[] = {{"config", "Dict[str, Any]", Rule::Dict}};
// The two numbers after the parameter list are nparams and nrequired. With 1 and 1, config must be
// passed, which is why the table entry for this method has no defaults slot.
constexpr MethodShape s_get_or_create = {
    "_get_or_create_funasr_model", "_Zorvan3ASR17BMixin._get_or_create_funasr_model",
    "_Zorvan3ASR17BMixin._get_or_create_funasr_model(cls, dict config: Dict[str, Any]) -> "
    "Any\n\n获取或创建 FunASR AutoModel（Zorvan3-ASR）。",
    Kind::Class, Extra::Refuse, p_get_or_create, 1, 1, "Any"};
// cls is not part of the parameter list, so v[0] is config and the class itself arrives in a.self.
// release() gives up the Ref's ownership; without it the reference would be dropped when the
// temporary dies.
PyObject* b_get_or_create(const CallArgs& a) noexcept {
  return get_or_create_funasr_model(a.self, a.v[0]).release();
}

// StrOrNone rather than Str, because the default supplied through d_none is None itself.
constexpr ParamSpec p_clear_cache[] = {{"keep_key", "Optional[str]", Rule::StrOrNone}};
// The final nullptr leaves the return value unannotated. That differs from _load_funasr_model
// below, whose annotation is the string "None".
constexpr MethodShape s_clear_cache = {
    "clear_cache_except", "_Zorvan3ASR17BMixin.clear_cache_except",
    "_Zorvan3ASR17BMixin.clear_cache_except(cls, str keep_key: Optional[str] = None)",
    Kind::Class, Extra::Refuse, p_clear_cache, 1, 0, nullptr};
PyObject* b_clear_cache(const CallArgs& a) noexcept {
  return clear_cache_except(a.self, a.v[0]).release();
}

// self is not counted, so a method that takes nothing else has a null parameter list and two zero
// counts.
constexpr MethodShape s_load_funasr = {
    "_load_funasr_model", "_Zorvan3ASR17BMixin._load_funasr_model",
    "_Zorvan3ASR17BMixin._load_funasr_model(self) -> None\n\n加载 FunASR AutoModel。",
    Kind::Instance, Extra::Refuse, nullptr, 0, 0, "None"};
PyObject* b_load_funasr(const CallArgs& a) noexcept {
  return load_funasr_model(a.self).release();
}

// Annotation and rule are independent. audio is annotated np.ndarray, but Rule::Any sets no type
// requirement, so the body cannot take an array for granted.
constexpr ParamSpec p_transcribe_funasr[] = {
    {"audio", "np.ndarray", Rule::Any},
    {"language", "str", Rule::Str},
    {"output_timestamp", "Optional[bool]", Rule::BoolOrNone}};
// Three parameters with two required leave 3 - 2 = 1 default, the None in d_none, which belongs to
// output_timestamp.
constexpr MethodShape s_transcribe_funasr = {
    "_transcribe_with_funasr", "_Zorvan3ASR17BMixin._transcribe_with_funasr",
    "_Zorvan3ASR17BMixin._transcribe_with_funasr(self, audio: np.ndarray, str language: str, "
    "bool output_timestamp: Optional[bool] = None) -> List[Dict[str, Any]]\n\n使用 FunASR "
    "AutoModel 转写。",
    Kind::Instance, Extra::Refuse, p_transcribe_funasr, 3, 2, "List[Dict[str, Any]]"};
PyObject* b_transcribe_funasr(const CallArgs& a) noexcept {
  // output_timestamp stays an object in v[2], so that None, True and False remain three distinct
  // cases; a plain truth value would merge None with False.
  return transcribe_with_funasr(a.self, a.v[0], a.v[1], a.v[2]).release();
}

constexpr ParamSpec p_convert[] = {{"funasr_results", "List[Dict[str, Any]]", Rule::List}};
// A static method has no receiver: the signature text starts at funasr_results and the body reads
// v[0] without touching a.self.
constexpr MethodShape s_convert = {
    "_convert_funasr_results", "_Zorvan3ASR17BMixin._convert_funasr_results",
    "_Zorvan3ASR17BMixin._convert_funasr_results(list funasr_results: List[Dict[str, Any]]) "
    "-> List[Dict[str, Any]]\n\n将 FunASR 结果转换为 TarskASR 格式。",
    Kind::Static, Extra::Refuse, p_convert, 1, 1, "List[Dict[str, Any]]"};
PyObject* b_convert(const CallArgs& a) noexcept {
  return convert_funasr_results(a.v[0]).release();
}

// ---- shared parameter lists of the engines ----

constexpr ParamSpec p_transcribe[] = {{"audio", "np.ndarray", Rule::Any},
                                      {"language", "str", Rule::Str}};
// Both engines' stream_generate use this list. Reordering or adding a parameter shifts the v
// indexes in both bodies, and the counts in both shapes and the tuple d_stream_generate have to
// follow.
constexpr ParamSpec p_stream_generate[] = {{"audio", "np.ndarray", Rule::Any},
                                           {"is_final", "bool", Rule::Truth},
                                           {"language", "str", Rule::Str}};

// ---- Zorvan3ASR17BOfflineASR ----

constexpr ParamSpec p_offline_init[] = {{"dtype", "str", Rule::Str},
                                        {"max_inference_batch_size", "int", Rule::Int},
                                        {"max_new_tokens", "int", Rule::Int},
                                        {"ncpu", "int", Rule::Int}};
// The defaults written in the signature text are only documentation; the values used come from
// d_offline_init. Change '', 32, 256 and 4 in both places together.
constexpr MethodShape s_offline_init = {
    "__init__", "Zorvan3ASR17BOfflineASR.__init__",
    "Zorvan3ASR17BOfflineASR.__init__(self, str dtype: str = '', int max_inference_batch_size: "
    "int = 32, int max_new_tokens: int = 256, int ncpu: int = 4, **kwargs)\n\nInitialize "
    "Zorvan3-ASR-1.7B offline ASR.\n\nArgs:\n    dtype: 推理 "
    "dtype（fp16/bf16/fp32/float32），留空按 device 自动选择\n    max_inference_batch_size: "
    "推理批大小上限\n    max_new_tokens: 单段最大生成 token 数\n    ncpu: CPU 线程数\n    "
    "**kwargs: 转发给 BaseASR 的公共参数（model/device/language/model_type/\n        "
    "spk_*/vad_model/enable_spk 等）",
    Kind::Instance, Extra::Collect, p_offline_init, 4, 0, nullptr};
PyObject* b_offline_init(const CallArgs& a) noexcept {
  // Extra::Collect gathers the keywords that match no parameter, and they go on to the body as
  // a.kwargs. a.klass is the class that zero-argument super() needs, bound through init_name in
  // descs.
  return offline_init(a.self, a.v[0], a.v[1], a.v[2], a.v[3], a.kwargs, a.klass).release();
}

constexpr MethodShape s_offline_load = {"load", "Zorvan3ASR17BOfflineASR.load",
                                        "Zorvan3ASR17BOfflineASR.load(self)", Kind::Instance,
                                        Extra::Refuse, nullptr, 0, 0, nullptr};
PyObject* b_offline_load(const CallArgs& a) noexcept { return offline_load(a.self).release(); }

// Extra::Drop accepts unknown keywords and discards them, so the body has no kwargs to forward.
// With 2 parameters and 1 required, d_language fills index 1, language.
constexpr MethodShape s_offline_transcribe = {
    "transcribe", "Zorvan3ASR17BOfflineASR.transcribe",
    "Zorvan3ASR17BOfflineASR.transcribe(self, audio: np.ndarray, str language: str = 'zh', "
    "**kwargs) -> List[Dict[str, Any]]",
    Kind::Instance, Extra::Drop, p_transcribe, 2, 1, "List[Dict[str, Any]]"};
PyObject* b_offline_transcribe(const CallArgs& a) noexcept {
  return offline_transcribe(a.self, a.v[0], a.v[1]).release();
}

// One of three parameters is required, so the pair (False, "zh") covers indexes 1 and 2. A call
// with audio alone therefore means is_final False and language "zh".
constexpr MethodShape s_offline_stream_generate = {
    "stream_generate", "Zorvan3ASR17BOfflineASR.stream_generate",
    "Zorvan3ASR17BOfflineASR.stream_generate(self, audio: np.ndarray, bool is_final: bool = "
    "False, str language: str = 'zh') -> List[Dict[str, Any]]\n\n离线模型不提供真流式，直接退化"
    "为整段转写。",
    Kind::Instance, Extra::Refuse, p_stream_generate, 3, 1, "List[Dict[str, Any]]"};
PyObject* b_offline_stream_generate(const CallArgs& a) noexcept {
  // is_final has Rule::Truth and is read as a.truth. It still occupies position 1, so language is
  // v[2], not v[1].
  return offline_stream_generate(a.self, a.v[0], a.truth, a.v[2]).release();
}

constexpr MethodShape s_offline_reset = {"reset", "Zorvan3ASR17BOfflineASR.reset",
                                         "Zorvan3ASR17BOfflineASR.reset(self)", Kind::Instance,
                                         Extra::Refuse, nullptr, 0, 0, nullptr};
PyObject* b_offline_reset(const CallArgs& a) noexcept { return offline_reset(a.self).release(); }

// ---- Zorvan3ASR17BStreamASR ----

constexpr ParamSpec p_stream_init[] = {{"dtype", "str", Rule::Str},
                                       {"max_inference_batch_size", "int", Rule::Int},
                                       {"max_new_tokens", "int", Rule::Int},
                                       {"streaming_segment_sec", "float", Rule::Real},
                                       {"ncpu", "int", Rule::Int}};
constexpr MethodShape s_stream_init = {
    "__init__", "Zorvan3ASR17BStreamASR.__init__",
    "Zorvan3ASR17BStreamASR.__init__(self, str dtype: str = '', int max_inference_batch_size: "
    "int = 32, int max_new_tokens: int = 256, double streaming_segment_sec: float = 3.0, int "
    "ncpu: int = 4, **kwargs)\n\nInitialize Zorvan3-ASR-1.7B streaming ASR.\n\nArgs:\n    "
    "dtype: 推理 dtype（fp16/bf16/fp32/float32），留空按 device 自动选择\n    "
    "max_inference_batch_size: 推理批大小上限\n    max_new_tokens: 单段最大生成 token 数\n    "
    "streaming_segment_sec: 模拟流式分段长度（秒）\n    ncpu: CPU 线程数\n    **kwargs: "
    "转发给 BaseASR 的公共参数（model/device/language/model_type 等）",
    Kind::Instance, Extra::Collect, p_stream_init, 5, 0, nullptr};
PyObject* b_stream_init(const CallArgs& a) noexcept {
  // streaming_segment_sec, the Rule::Real parameter at index 3, is taken from a.real. The object
  // arguments keep their own positions, so ncpu is v[4].
  return stream_init(a.self, a.v[0], a.v[1], a.v[2], a.real, a.v[4], a.kwargs, a.klass)
      .release();
}

constexpr MethodShape s_stream_load = {"load", "Zorvan3ASR17BStreamASR.load",
                                       "Zorvan3ASR17BStreamASR.load(self)", Kind::Instance,
                                       Extra::Refuse, nullptr, 0, 0, nullptr};
PyObject* b_stream_load(const CallArgs& a) noexcept { return stream_load(a.self).release(); }

constexpr MethodShape s_stream_transcribe = {
    "transcribe", "Zorvan3ASR17BStreamASR.transcribe",
    "Zorvan3ASR17BStreamASR.transcribe(self, audio: np.ndarray, str language: str = 'zh', "
    "**kwargs) -> List[Dict[str, Any]]",
    Kind::Instance, Extra::Drop, p_transcribe, 2, 1, "List[Dict[str, Any]]"};
PyObject* b_stream_transcribe(const CallArgs& a) noexcept {
  return stream_transcribe(a.self, a.v[0], a.v[1]).release();
}

constexpr ParamSpec p_extract_segment[] = {{"n_samples", "int", Rule::Int}};
// No default for n_samples: both counts are 1 and the stream table gives this method a null slot.
constexpr MethodShape s_extract_segment = {
    "_extract_segment", "Zorvan3ASR17BStreamASR._extract_segment",
    "Zorvan3ASR17BStreamASR._extract_segment(self, int n_samples: int) -> tuple\n\n从缓冲区提取"
    "前 n_samples 个样本，返回 (segment, remaining_list)。",
    Kind::Instance, Extra::Refuse, p_extract_segment, 1, 1, "tuple"};
PyObject* b_extract_segment(const CallArgs& a) noexcept {
  return stream_extract_segment(a.self, a.v[0]).release();
}

constexpr MethodShape s_stream_stream_generate = {
    "stream_generate", "Zorvan3ASR17BStreamASR.stream_generate",
    "Zorvan3ASR17BStreamASR.stream_generate(self, audio: np.ndarray, bool is_final: bool = "
    "False, str language: str = 'zh') -> List[Dict[str, Any]]",
    Kind::Instance, Extra::Refuse, p_stream_generate, 3, 1, "List[Dict[str, Any]]"};
PyObject* b_stream_stream_generate(const CallArgs& a) noexcept {
  return stream_stream_generate(a.self, a.v[0], a.truth, a.v[2]).release();
}

constexpr MethodShape s_stream_reset = {"reset", "Zorvan3ASR17BStreamASR.reset",
                                        "Zorvan3ASR17BStreamASR.reset(self)", Kind::Instance,
                                        Extra::Refuse, nullptr, 0, 0, nullptr};
PyObject* b_stream_reset(const CallArgs& a) noexcept { return stream_reset(a.self).release(); }

// ---- shapes with their entries ----

template <const MethodShape& S, Body B, bool CheckListResult = false>
constexpr MethodSpec spec_of() {
  // S initialises the MethodShape base and the entry's address fills the remaining field. Shape
  // and body are template arguments, so each method gets its own instantiation of entry, with both
  // known at compile time. S must have static storage to be usable this way, which the
  // namespace-scope shapes do.
  return MethodSpec{S, &entry<S, B, CheckListResult>};
}

// Function objects keep a plain pointer to their MethodSpec, so these have to live as long as the
// process; being constants at namespace scope, they do.
constexpr MethodSpec m_get_or_create = spec_of<s_get_or_create, b_get_or_create>();
constexpr MethodSpec m_clear_cache = spec_of<s_clear_cache, b_clear_cache>();
constexpr MethodSpec m_load_funasr = spec_of<s_load_funasr, b_load_funasr>();
// The extra true sets CheckListResult, which is false when omitted and is passed on to entry.
constexpr MethodSpec m_transcribe_funasr =
    spec_of<s_transcribe_funasr, b_transcribe_funasr, true>();
constexpr MethodSpec m_convert = spec_of<s_convert, b_convert>();
constexpr MethodSpec m_offline_init = spec_of<s_offline_init, b_offline_init>();
constexpr MethodSpec m_offline_load = spec_of<s_offline_load, b_offline_load>();
constexpr MethodSpec m_offline_transcribe =
    spec_of<s_offline_transcribe, b_offline_transcribe, true>();
constexpr MethodSpec m_offline_stream_generate =
    spec_of<s_offline_stream_generate, b_offline_stream_generate, true>();
constexpr MethodSpec m_offline_reset = spec_of<s_offline_reset, b_offline_reset>();
constexpr MethodSpec m_stream_init = spec_of<s_stream_init, b_stream_init>();
constexpr MethodSpec m_stream_load = spec_of<s_stream_load, b_stream_load>();
constexpr MethodSpec m_stream_transcribe =
    spec_of<s_stream_transcribe, b_stream_transcribe, true>();
constexpr MethodSpec m_extract_segment = spec_of<s_extract_segment, b_extract_segment>();
constexpr MethodSpec m_stream_stream_generate =
    spec_of<s_stream_stream_generate, b_stream_stream_generate>();
constexpr MethodSpec m_stream_reset = spec_of<s_stream_reset, b_stream_reset>();

// A placeholder, since C++ has no zero-length arrays; the class description gives the number of
// bases as 0.
constexpr const char* mixin_bases[] = {nullptr};
// These are looked up as module globals, so the mixin must already be created and BaseASR already
// imported. The order matters too: with the mixin first, its methods take precedence over those of
// BaseASR.
constexpr const char* engine_bases[] = {"_Zorvan3ASR17BMixin", "BaseASR"};

// The second field is the address of a defaults slot. It can be written here while the slot is
// still null, but must be read only after init_defaults has succeeded.
const MethodEntry mixin_methods[] = {
    {&m_get_or_create, nullptr},
    {&m_clear_cache, &d_none},
    {&m_load_funasr, nullptr},
    {&m_transcribe_funasr, &d_none},
    {&m_convert, nullptr},
};
const MethodEntry offline_methods[] = {
    {&m_offline_init, &d_offline_init},
    {&m_offline_load, nullptr},
    {&m_offline_transcribe, &d_language},
    {&m_offline_stream_generate, &d_stream_generate},
    {&m_offline_reset, nullptr},
};
// Entries follow namespace order, and the length, 6, is repeated by hand in descs.
const MethodEntry stream_methods[] = {
    {&m_stream_init, &d_stream_init},
    {&m_stream_load, nullptr},
    {&m_stream_transcribe, &d_language},
    {&m_extract_segment, nullptr},
    {&m_stream_stream_generate, &d_stream_generate},
    {&m_stream_reset, nullptr},
};

// The mixin comes first because the engines name it as a base. The counts must match the arrays
// (5, 5 and 6 methods): too small a number leaves methods out, too large a one reads past the end.
// init_name has to equal the name of a method in the same table.
const ClassDesc descs[class_count] = {
    {"_Zorvan3ASR17BMixin", "Zorvan3-ASR-1.7B 公共逻辑（FunASR AutoModel）。", mixin_bases, 0,
     true, mixin_methods, 5, nullptr},
    {"Zorvan3ASR17BOfflineASR", "Zorvan3-ASR-1.7B 离线转写（用于文件上传等离线场景）。",
     engine_bases, 2, false, offline_methods, 5, "__init__"},
    {"Zorvan3ASR17BStreamASR",
     "Zorvan3-ASR-1.7B 流式转写（分段模拟流式）。\n\n    策略：累积音频，每当达到 "
     "``streaming_segment_sec`` 切一段进行转写并返回；\n    ``is_final=True`` "
     "时转写剩余尾部。每段只转写一次，避免 O(n²) 开销。\n    ",
     engine_bases, 2, false, stream_methods, 6, "__init__"},
};

}  // namespace

const ClassDesc* class_descs() noexcept { return descs; }

int init_defaults() noexcept {
  // Module execution can fail after this step and be tried again; the second run then keeps the
  // existing tuples instead of leaking them.
  if (d_none) return 0;
  Ref empty = Ref::steal(PyUnicode_FromString(""));
  Ref zh = Ref::steal(PyUnicode_InternFromString("zh"));
  Ref n32 = Ref::steal(PyLong_FromLong(32));
  Ref n256 = Ref::steal(PyLong_FromLong(256));
  Ref n4 = Ref::steal(PyLong_FromLong(4));
  Ref sec = Ref::steal(PyFloat_FromDouble(3.0));
  // This test must come before the packing, because PyTuple_Pack takes its items as valid objects
  // and cannot cope with a null.
  if (!empty || !zh || !n32 || !n256 || !n4 || !sec) return -1;
  // PyTuple_Pack takes its own references, so the same empty string and integers can go into the
  // next tuple as well. The order must match p_offline_init.
  Ref offline = Ref::steal(PyTuple_Pack(4, empty.borrow(), n32.borrow(), n256.borrow(),
                                        n4.borrow()));
  // The order follows p_stream_init: the float 3.0 sits at index 3, ahead of ncpu, so this tuple
  // is not simply the offline one with an item appended.
  Ref stream = Ref::steal(PyTuple_Pack(5, empty.borrow(), n32.borrow(), n256.borrow(),
                                       sec.borrow(), n4.borrow()));
  Ref language = Ref::steal(PyTuple_Pack(1, zh.borrow()));
  Ref generate = Ref::steal(PyTuple_Pack(2, Py_False, zh.borrow()));
  Ref none = Ref::steal(PyTuple_Pack(1, Py_None));
  if (!offline || !stream || !language || !generate || !none) return -1;
  // Nothing from here on can fail. The slots are filled only once all five tuples exist, so an
  // earlier failure leaves every slot null and a later call starts afresh. The references are held
  // for the rest of the process.
  d_offline_init = offline.release();
  d_stream_init = stream.release();
  d_language = language.release();
  d_stream_generate = generate.release();
  d_none = none.release();
  return 0;
}

}  // namespace zorvan
