// The process-wide model cache: one toolkit model per configuration key,
// built and handed out under the class-level lock.
#include "adapter/adapter.h"

#include <cstdint>

#include "outside/dict_watcher.h"
#include "outside/host.h"
#include "outside/names.h"
#include "outside/pyops.h"
#include "outside/toolkit.h"

namespace zorvan {

namespace {

// config.get(key, dflt). The calling rules admit only an exact dict, whose
// get answers from the table, so reading the table directly is the same.
Ref config_get(PyObject* config, PyObject* key, PyObject* dflt) noexcept {
  PyObject* v = PyDict_GetItemWithError(config, key);
  if (v) return Ref::newref(v);
  if (PyErr_Occurred()) return nullptr;
  return Ref::newref(dflt);
}

// config[key]: KeyError when absent.
Ref config_item(PyObject* config, PyObject* key) noexcept {
  return Ref::steal(PyObject_GetItem(config, key));
}

int set_item(PyObject* dict, PyObject* key, PyObject* value) noexcept {
  return PyDict_SetItem(dict, key, value);
}

// Python's `a == b` used as a condition (no identity shortcut).
int equals(PyObject* a, PyObject* b) noexcept {
  Ref r = Ref::steal(PyObject_RichCompare(a, b, Py_EQ));
  if (!r) return -1;
  return PyObject_IsTrue(r.borrow());
}

// ---- what watched dicts held ----

// A memo of what a dict held, kept true by a dict watcher: every change to a
// watched dict, and its end, reaches on_dict_event before it happens, which
// marks the memo stale. The values remembered are borrowed, as the module's
// globals are (outside/globals.cpp): the dict holds them, and cannot drop
// one without telling us first.
struct DictMemo {
  PyObject* dict;             // watched while set; compared, never used
  std::uint64_t generation;   // counts the recordings started
  bool intact;                // nothing changed since the recording started
};

// Whether lookups in a dict can run code: not when every key is an exact
// str, as then every comparison a lookup makes is between two of them.
enum class KeyKinds : unsigned char { unknown, str_only, other };

KeyKinds key_kinds(PyObject* dict) noexcept {
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return KeyKinds::other;
  }
  return KeyKinds::str_only;
}

// What the last configuration read gave for the three device settings and
// the eight key fields, in reading order (defaults included). Served in
// place of the lookups only when those could not have run code.
constexpr int kDeviceReads = 3;
constexpr int kConfigReads = kDeviceReads + 8;
struct ConfigMemo {
  DictMemo memo;
  bool complete;  // every read recorded while intact
  KeyKinds keys;  // looked at when the recording is first served
  PyObject* values[kConfigReads];
};
ConfigMemo g_config;

// The last entry taken from the cache dict, recorded only when every key of
// that dict is an exact str: then `key in cache` and `cache[key]` run no
// code, and give the same again as long as the dict does not change (a key
// of another kind added later ends the recording).
struct HitMemo {
  DictMemo memo;
  PyObject* key;  // strong: compared by identity, so it must not be reused
  PyObject* value;
};
HitMemo g_hit;

// A recording of a dict bigger than this is not worth the look at its keys.
constexpr Py_ssize_t kHitMemoMaxEntries = 32;

int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) noexcept {
  for (DictMemo* m : {&g_config.memo, &g_hit.memo}) {
    if (m->dict != dict) continue;
    m->intact = false;
    if (event == PyDict_EVENT_DEALLOCATED) m->dict = nullptr;
  }
  return 0;
}

DictWatcher g_memo_watcher(on_dict_event);

// Starts a recording of `dict`: watched from now on, intact, in a new
// generation. False when it cannot be watched; then nothing is remembered.
bool start_recording(DictMemo& m, PyObject* dict) noexcept {
  if (m.dict != dict) {
    if (!g_memo_watcher.watch(dict)) return false;
    PyObject* old = m.dict;
    m.dict = dict;
    // Left watched while the other memo records it.
    if (old && old != g_config.memo.dict && old != g_hit.memo.dict) g_memo_watcher.unwatch(old);
  }
  ++m.generation;
  m.intact = true;
  return true;
}

// The configuration reads of one request: from the memo while it holds the
// configuration's present content, else from the dict, recorded when this
// request started a recording that nothing has disturbed since.
class ConfigReads {
 public:
  explicit ConfigReads(PyObject* config) noexcept : config_(config) {
    ConfigMemo& c = g_config;
    if (c.memo.dict == config && c.memo.intact && c.complete) {
      // A dict passed once is never looked at; one passed again is, once
      // per recording (a key added later ends the recording).
      if (c.keys == KeyKinds::unknown) c.keys = key_kinds(config);
      serving_ = c.keys == KeyKinds::str_only;
    } else if (start_recording(c.memo, config)) {
      c.complete = false;
      c.keys = KeyKinds::unknown;
      recording_ = true;
    }
    generation_ = c.memo.generation;
  }

  // config.get(key, dflt) as the request's read number `i`.
  Ref get(int i, PyObject* key, PyObject* dflt) noexcept {
    if (serving_ && holds()) return Ref::newref(g_config.values[i]);
    Ref v = config_get(config_, key, dflt);
    if (v && recording_ && holds()) g_config.values[i] = v.borrow();
    return v;
  }

  // The values the remaining reads from `i` on would give, when the memo
  // serves them all (borrowed; to be used before any code runs), else null.
  PyObject* const* served_from(int i) const noexcept {
    return serving_ && holds() ? g_config.values + i : nullptr;
  }

  // After the last read: a recording undisturbed throughout is complete.
  void finish() noexcept {
    if (recording_ && holds()) g_config.complete = true;
  }

 private:
  bool holds() const noexcept {
    const DictMemo& m = g_config.memo;
    return m.dict == config_ && m.intact && m.generation == generation_;
  }
  PyObject* config_;
  std::uint64_t generation_ = 0;
  bool serving_ = false;
  bool recording_ = false;
};

// resolve_device(config.get(key, "cpu")), read number `i`.
Ref resolve_configured_device(ConfigReads& reads, int i, PyObject* key) noexcept {
  Ref setting = reads.get(i, key, N.cpu);
  if (!setting) return nullptr;
  return host_resolve_device(setting.borrow());
}

// The entry remembered for `key` (borrowed) while `cache` holds it
// unchanged, else null.
PyObject* remembered_hit(PyObject* cache, PyObject* key) noexcept {
  const HitMemo& h = g_hit;
  if (h.memo.dict != cache || !h.memo.intact || h.key != key) return nullptr;
  return h.value;
}

// Records that cache[key] gave `value`, read just now with nothing run
// since, when no lookup in this dict can run code.
void remember_hit(PyObject* cache, PyObject* key, PyObject* value) noexcept {
  if (!PyDict_CheckExact(cache) || !PyUnicode_CheckExact(key) ||
      PyDict_GET_SIZE(cache) > kHitMemoMaxEntries || key_kinds(cache) != KeyKinds::str_only ||
      !start_recording(g_hit.memo, cache))
    return;
  Py_XSETREF(g_hit.key, Py_NewRef(key));
  g_hit.value = value;
}

// cls.<name> as `cls.name` reads it, remembered between calls. Only for a
// class whose metatype reads attributes as `type` does and has nothing of
// that name itself, and only for a value that was found in a class
// dictionary and has no __get__: such a read runs no code, and gives the
// same object again as long as neither the class (with its bases) nor the
// metatype changes. Any change to a type drops its version tag, and a new
// tag is never one handed out before, so equal tags prove nothing changed.
// The value is kept borrowed, as a class attribute read from the type cache
// is: while the tags stand, the class dictionary holding it has not
// changed, so it is alive; a reference of our own would keep a replaced
// value alive after the class let it go.
struct ClassAttrMemo {
  PyObject* cls;
  PyTypeObject* meta;
  unsigned int cls_tag;
  unsigned int meta_tag;
  PyObject* value;
};
ClassAttrMemo g_lock_attr;
ClassAttrMemo g_cache_attr;

// The type's version tag, 0 when it has none now.
unsigned int version_tag(PyTypeObject* type) noexcept {
  return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
}

// The remembered value when it still stands (borrowed), else null.
PyObject* remembered_attr(PyObject* cls, const ClassAttrMemo& memo) noexcept {
  if (cls != memo.cls || !memo.cls || !PyType_Check(cls)) return nullptr;
  PyTypeObject* meta = Py_TYPE(cls);
  if (meta != memo.meta || version_tag(reinterpret_cast<PyTypeObject*>(cls)) != memo.cls_tag ||
      version_tag(meta) != memo.meta_tag)
    return nullptr;
  // The value's own type is not covered by the tags; it is immutable for a
  // dict or a lock, but may be any class.
  if (Py_TYPE(memo.value)->tp_descr_get) return nullptr;
  return memo.value;
}

void remember_attr(PyObject* cls, PyObject* name, PyObject* value, ClassAttrMemo& memo) noexcept {
  memo.cls = nullptr;
  if (!PyType_Check(cls)) return;
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  PyTypeObject* meta = Py_TYPE(cls);
  // The lookups below run no code (type dictionaries have str keys only)
  // and give both types a tag if they lack one.
  if (meta->tp_getattro != PyType_Type.tp_getattro || _PyType_Lookup(meta, name) ||
      _PyType_Lookup(type, name) != value || Py_TYPE(value)->tp_descr_get)
    return;
  const unsigned int cls_tag = version_tag(type);
  const unsigned int meta_tag = version_tag(meta);
  if (!cls_tag || !meta_tag) return;
  memo = {cls, meta, cls_tag, meta_tag, value};
}

Ref class_attr(PyObject* cls, PyObject* name, ClassAttrMemo& memo) noexcept {
  if (PyObject* v = remembered_attr(cls, memo)) return Ref::newref(v);
  Ref value = getattr(cls, name);
  if (value) remember_attr(cls, name, value.borrow(), memo);
  return value;
}

struct Devices {
  Ref device;
  Ref spk_device;
  Ref vad_device;
};

// A value whose text depends on its value alone, made without running any
// Python code: remembering it, or formatting it early or late, shows nowhere.
bool plain(PyObject* v) noexcept {
  return PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
         PyBool_Check(v) || v == Py_None;
}

// The last key built and the eleven values it was built from (strong
// references; all plain). A request whose values are the same objects has
// the same key text, and the remembered key comes with its hash computed.
struct KeyMemo {
  PyObject* values[11];
  PyObject* key;
};
KeyMemo g_key_memo;

void remember_key(Ref* values, PyObject* key) noexcept {
  KeyMemo old = g_key_memo;
  for (int i = 0; i < 11; ++i) g_key_memo.values[i] = Py_NewRef(values[i].borrow());
  g_key_memo.key = Py_NewRef(key);
  for (PyObject* v : old.values) Py_XDECREF(v);
  Py_XDECREF(old.key);
}

struct Field {
  PyObject* key;       // null: a resolved device, taken from `resolved`
  PyObject* dflt;
  PyObject* resolved;
};

// The remembered key, when the eight key fields are served from the
// configuration memo and, with the resolved devices, are the very values the
// key was made from; else null. Compares pointers only: nothing runs.
PyObject* remembered_key(const ConfigReads& reads, const Devices& d) noexcept {
  const KeyMemo& k = g_key_memo;
  PyObject* const* read = reads.served_from(kDeviceReads);
  if (!k.key || !read) return nullptr;
  // Key field order: model_name, device, vad_model, vad_device, spk_model,
  // spk_device, then the six read in order.
  const bool same = read[0] == k.values[0] && d.device.borrow() == k.values[1] &&
                    read[1] == k.values[2] && d.vad_device.borrow() == k.values[3] &&
                    read[2] == k.values[4] && d.spk_device.borrow() == k.values[5] &&
                    read[3] == k.values[6] && read[4] == k.values[7] &&
                    read[5] == k.values[8] && read[6] == k.values[9] && read[7] == k.values[10];
  return same ? k.key : nullptr;
}

// The eleven fields, each read and turned into text in order, joined by "_".
Ref build_cache_key(ConfigReads& reads, const Devices& d) noexcept {
  if (PyObject* key = remembered_key(reads, d)) return Ref::newref(key);
  const Field fields[11] = {
      {N.model_name, Py_None, nullptr},
      {nullptr, nullptr, d.device.borrow()},
      {N.vad_model, N.empty, nullptr},
      {nullptr, nullptr, d.vad_device.borrow()},
      {N.spk_model, N.empty, nullptr},
      {nullptr, nullptr, d.spk_device.borrow()},
      {N.spk_mode, N.vad_segment, nullptr},
      {N.merge_thr, N.float_0_78, nullptr},
      {N.forced_aligner, N.empty, nullptr},
      {N.max_new_tokens, N.int_256, nullptr},
      {N.max_inference_batch_size, N.int_16, nullptr},
  };
  Ref values[11];
  Ref texts[11];
  PyObject* parts[11];
  // Fields matching the memo are not formatted until a mismatch shows up
  // (the memo's values are all plain, so formatting them later changes
  // nothing); from the first mismatch on, each field is read and formatted
  // in turn.
  bool same = g_key_memo.key != nullptr;
  bool all_plain = true;
  int formatted = 0;
  int read = kDeviceReads;
  for (int i = 0; i < 11; ++i) {
    const Field& f = fields[i];
    values[i] = f.key ? reads.get(read++, f.key, f.dflt) : Ref::newref(f.resolved);
    if (!values[i]) return nullptr;
    if (same && values[i].borrow() == g_key_memo.values[i]) continue;
    same = false;
    all_plain = all_plain && plain(values[i].borrow());
    for (; formatted <= i; ++formatted) {
      texts[formatted] = format_value(values[formatted].borrow());
      if (!texts[formatted]) return nullptr;
      parts[formatted] = texts[formatted].borrow();
    }
  }
  if (same) return Ref::newref(g_key_memo.key);
  Ref key = Ref::steal(_PyUnicode_JoinArray(N.underscore, parts, 11));
  if (!key) return nullptr;
  if (all_plain) remember_key(values, key.borrow());
  return key;
}

// `found` when it is true, else `configured`: a local copy wins over the id.
Ref local_or_configured(PyObject* found, PyObject* configured) noexcept {
  int usable = PyObject_IsTrue(found);
  if (usable < 0) return nullptr;
  return Ref::newref(usable ? found : configured);
}

// "<prefix><value> on <device>", both fields as an f-string writes them.
int log_loading(const char* prefix, PyObject* value, PyObject* device) noexcept {
  Ref value_text = format_value(value);
  if (!value_text) return -1;
  Ref device_text = format_value(device);
  if (!device_text) return -1;
  Ref text = Ref::steal(PyUnicode_FromFormat("%s%U on %U", prefix, value_text.borrow(),
                                             device_text.borrow()));
  if (!text) return -1;
  return host_log(N.info, text.borrow());
}

// Adds the precision keyword the configured "dtype" names, if any. The test
// is exact on purpose: the loading step has already folded case.
int add_precision(PyObject* kwargs, PyObject* config) noexcept {
  Ref dtype = config_get(config, N.dtype, N.empty);
  if (!dtype) return -1;
  int is_fp16 = equals(dtype.borrow(), N.fp16);
  if (is_fp16 < 0) return -1;
  if (is_fp16) return set_item(kwargs, N.fp16, Py_True);
  int is_bf16 = equals(dtype.borrow(), N.bf16);
  if (is_bf16 < 0) return -1;
  if (is_bf16) return set_item(kwargs, N.bf16, Py_True);
  return 0;
}

// The creation path, run with the lock held: the toolkit keyword set in its
// fixed order, the model built from a copy of it, stored, then announced.
// Nothing is stored unless AutoModel returned.
int build_entry(PyObject* cls, PyObject* config, PyObject* cache_key,
                const Devices& d) noexcept {
  Ref model_name = config_item(config, N.model_name);
  if (!model_name) return -1;
  Ref model_path = host_resolve_modelscope_cache(model_name.borrow());
  if (!model_path) return -1;

  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs) return -1;
  PyObject* kw = kwargs.borrow();
  if (set_item(kw, N.hub, N.modelscope) < 0 || set_item(kw, N.device, d.device.borrow()) < 0 ||
      set_item(kw, N.disable_update, Py_True) < 0)
    return -1;
  const struct {
    PyObject* key;
    PyObject* dflt;
  } numbers[] = {{N.max_new_tokens, N.int_256},
                 {N.max_inference_batch_size, N.int_16},
                 {N.ncpu, N.int_4}};
  for (const auto& n : numbers) {
    Ref value = config_get(config, n.key, n.dflt);
    if (!value || set_item(kw, n.key, value.borrow()) < 0) return -1;
  }

  int has_local = PyObject_IsTrue(model_path.borrow());
  if (has_local < 0) return -1;
  if (has_local) {
    if (set_item(kw, N.model, N.Zorvan3ASR) < 0 ||
        set_item(kw, N.model_path, model_path.borrow()) < 0)
      return -1;
  } else {
    Ref configured = config_item(config, N.model_name);
    if (!configured || set_item(kw, N.model, configured.borrow()) < 0) return -1;
  }

  if (add_precision(kw, config) < 0) return -1;

  Ref forced_aligner = config_get(config, N.forced_aligner, N.empty);
  if (!forced_aligner) return -1;
  int want_aligner = PyObject_IsTrue(forced_aligner.borrow());
  if (want_aligner < 0) return -1;
  if (want_aligner) {
    Ref found = host_resolve_modelscope_cache(forced_aligner.borrow());
    if (!found) return -1;
    Ref value = local_or_configured(found.borrow(), forced_aligner.borrow());
    if (!value || set_item(kw, N.forced_aligner, value.borrow()) < 0) return -1;
  }

  Ref vad_model = config_get(config, N.vad_model, N.empty);
  if (!vad_model) return -1;
  int want_vad = PyObject_IsTrue(vad_model.borrow());
  if (want_vad < 0) return -1;
  if (want_vad) {
    Ref vad_path = host_resolve_modelscope_cache(vad_model.borrow());
    if (!vad_path) return -1;
    Ref value = local_or_configured(vad_path.borrow(), vad_model.borrow());
    if (!value || set_item(kw, N.vad_model, value.borrow()) < 0) return -1;
    Ref vad_kwargs = Ref::steal(PyDict_New());
    if (!vad_kwargs || set_item(vad_kwargs.borrow(), N.device, d.vad_device.borrow()) < 0 ||
        set_item(kw, N.vad_kwargs, vad_kwargs.borrow()) < 0)
      return -1;
    if (log_loading("Loading Zorvan3 VAD model: ", value.borrow(), d.vad_device.borrow()) < 0)
      return -1;
  }

  Ref spk_model = config_get(config, N.spk_model, N.empty);
  if (!spk_model) return -1;
  int want_spk = PyObject_IsTrue(spk_model.borrow());
  if (want_spk < 0) return -1;
  if (want_spk) {
    Ref spk_path = host_resolve_modelscope_cache(spk_model.borrow());
    if (!spk_path) return -1;
    Ref value = local_or_configured(spk_path.borrow(), spk_model.borrow());
    if (!value || set_item(kw, N.spk_model, value.borrow()) < 0) return -1;
    Ref spk_mode = config_get(config, N.spk_mode, N.vad_segment);
    if (!spk_mode || set_item(kw, N.spk_mode, spk_mode.borrow()) < 0) return -1;
    Ref merge_thr = config_get(config, N.merge_thr, N.float_0_78);
    if (!merge_thr) return -1;
    Ref cb_kwargs = Ref::steal(PyDict_New());
    if (!cb_kwargs || set_item(cb_kwargs.borrow(), N.merge_thr, merge_thr.borrow()) < 0)
      return -1;
    Ref spk_kwargs = Ref::steal(PyDict_New());
    if (!spk_kwargs || set_item(spk_kwargs.borrow(), N.cb_kwargs, cb_kwargs.borrow()) < 0 ||
        set_item(spk_kwargs.borrow(), N.device, d.spk_device.borrow()) < 0 ||
        set_item(kw, N.spk_kwargs, spk_kwargs.borrow()) < 0)
      return -1;
    if (log_loading("Loading Zorvan3 speaker model: ", value.borrow(),
                    d.spk_device.borrow()) < 0)
      return -1;
  }

  Ref model = toolkit_auto_model(kw);
  if (!model) return -1;
  Ref cache = getattr(cls, N.funasr_model_cache);
  if (!cache || PyObject_SetItem(cache.borrow(), cache_key, model.borrow()) < 0) return -1;

  // The identifiers as configured, not the local paths found for them.
  Ref spk_text = format_value(spk_model.borrow());
  if (!spk_text) return -1;
  Ref vad_text = format_value(vad_model.borrow());
  if (!vad_text) return -1;
  Ref aligner_text = format_value(forced_aligner.borrow());
  if (!aligner_text) return -1;
  Ref text = Ref::steal(PyUnicode_FromFormat(
      "FunASR Zorvan3-ASR model loaded: spk=%U, vad=%U, forced_aligner=%U", spk_text.borrow(),
      vad_text.borrow(), aligner_text.borrow()));
  if (!text) return -1;
  return host_log(N.info, text.borrow());
}

// `key in cache`; an exact dict answers from its table, as its __contains__ does.
int cache_contains(PyObject* cache, PyObject* key) noexcept {
  if (PyDict_CheckExact(cache)) return PyDict_Contains(cache, key);
  return PySequence_Contains(cache, key);
}

// cache[key]; an exact dict answers from its table, and has no __missing__.
Ref cache_item(PyObject* cache, PyObject* key) noexcept {
  if (!PyDict_CheckExact(cache)) return Ref::steal(PyObject_GetItem(cache, key));
  PyObject* v = PyDict_GetItemWithError(cache, key);
  if (v) return Ref::newref(v);
  if (!PyErr_Occurred()) _PyErr_SetKeyError(key);
  return nullptr;
}

// The body of the with block. The cache is reached through the class at
// every access, as `cls._funasr_model_cache` would be; it is documented to be
// a dict, but only the mapping protocol is relied on.
Ref fetch_or_build(PyObject* cls, PyObject* config, PyObject* cache_key,
                   const Devices& d) noexcept {
  Ref cache = class_attr(cls, N.funasr_model_cache, g_cache_attr);
  if (!cache) return nullptr;
  // A remembered entry answers both `in` and the final `[]` when the class
  // attribute read between them runs no code and gives this dict again.
  if (PyObject* model = remembered_hit(cache.borrow(), cache_key)) {
    if (remembered_attr(cls, g_cache_attr) == cache.borrow()) return Ref::newref(model);
  }
  int present = cache_contains(cache.borrow(), cache_key);
  if (present < 0) return nullptr;
  cache.reset();
  if (!present && build_entry(cls, config, cache_key, d) < 0) return nullptr;
  // A hit and a fresh creation both return what the cache holds now.
  cache = class_attr(cls, N.funasr_model_cache, g_cache_attr);
  if (!cache) return nullptr;
  Ref model = cache_item(cache.borrow(), cache_key);
  if (model) remember_hit(cache.borrow(), cache_key, model.borrow());
  return model;
}

// Deletes, in snapshot order, every key that differs from keep_key.
int drop_all_but(PyObject* cls, PyObject* keep_key) noexcept {
  Ref cache = getattr(cls, N.funasr_model_cache);
  if (!cache) return -1;
  Ref keys = Ref::steal(PySequence_List(cache.borrow()));
  if (!keys) return -1;
  cache.reset();
  Ref keys_to_remove = Ref::steal(PyList_New(0));
  if (!keys_to_remove) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.borrow()); ++i) {
    Ref key = Ref::newref(PyList_GET_ITEM(keys.borrow(), i));
    int differs = PyObject_RichCompareBool(key.borrow(), keep_key, Py_NE);
    if (differs < 0) return -1;
    if (differs && PyList_Append(keys_to_remove.borrow(), key.borrow()) < 0) return -1;
  }
  const Py_ssize_t count = PyList_GET_SIZE(keys_to_remove.borrow());
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref key = Ref::newref(PyList_GET_ITEM(keys_to_remove.borrow(), i));
    Ref target = getattr(cls, N.funasr_model_cache);
    if (!target || PyObject_DelItem(target.borrow(), key.borrow()) < 0) return -1;
  }
  if (count == 0) return 0;
  Ref text = Ref::steal(
      PyUnicode_FromFormat("Cleared %zd stale FunASR Zorvan3 model cache entries", count));
  if (!text) return -1;
  return host_log(N.info, text.borrow());
}

}  // namespace

Ref get_or_create_funasr_model(PyObject* cls, PyObject* config) noexcept {
  // Devices and key come first and outside the lock: they call into the
  // host, which must not be able to stall other threads' cache hits.
  ConfigReads reads(config);
  Devices d;
  d.device = resolve_configured_device(reads, 0, N.device);
  if (!d.device) return nullptr;
  d.spk_device = resolve_configured_device(reads, 1, N.spk_device);
  if (!d.spk_device) return nullptr;
  d.vad_device = resolve_configured_device(reads, 2, N.vad_device);
  if (!d.vad_device) return nullptr;
  Ref cache_key = build_cache_key(reads, d);
  if (!cache_key) return nullptr;
  reads.finish();

  Ref lock = class_attr(cls, N.funasr_cache_lock, g_lock_attr);
  if (!lock) return nullptr;
  WithBlock block;
  if (block.enter(lock.borrow()) < 0) return nullptr;
  Ref model = fetch_or_build(cls, config, cache_key.borrow(), d);
  if (block.exit(static_cast<bool>(model)) < 0) return nullptr;
  // A lock whose __exit__ swallowed the body's error leaves nothing to
  // return; the function then ends as a Python one would, with None.
  if (!model) return Ref::newref(Py_None);
  return model;
}

Ref clear_cache_except(PyObject* cls, PyObject* keep_key) noexcept {
  Ref lock = getattr(cls, N.funasr_cache_lock);
  if (!lock) return nullptr;
  WithBlock block;
  if (block.enter(lock.borrow()) < 0) return nullptr;
  int rc = drop_all_but(cls, keep_key);
  if (block.exit(rc == 0) < 0) return nullptr;
  return Ref::newref(Py_None);
}

}  // namespace zorvan
