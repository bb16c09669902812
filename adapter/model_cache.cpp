// The process-wide model cache: one toolkit model per configuration key,
// built and handed out under the class-level lock.
#include "adapter/adapter.h"

#include <iterator>
#include <utility>

#include "capi/calls.h"
#include "capi/names.h"
#include "capi/text.h"
#include "capi/walk.h"
#include "outside/host.h"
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

struct Devices {
  Ref device;
  Ref spk_device;
  Ref vad_device;
};

// resolve_device(config.get(key, "cpu")): the function first, then its
// argument, as the call reads.
Ref resolve_configured_device(PyObject* config, PyObject* key) noexcept {
  Ref resolve = host_resolve_device();
  if (!resolve) return nullptr;
  Ref setting = config_get(config, key, N.cpu);
  if (!setting) return nullptr;
  return call(resolve.borrow(), {setting.borrow()});
}

// resolve_modelscope_cache(model_id) for an id at hand.
Ref local_copy_of(PyObject* model_id) noexcept {
  Ref resolve = host_resolve_modelscope_cache();
  if (!resolve) return nullptr;
  return call(resolve.borrow(), {model_id});
}

// The eleven fields, each read and turned into text in order, joined by "_".
// The key is made once its last field is text: nothing half-built exists
// while a field's __format__ runs.
Ref build_cache_key(PyObject* config, const Devices& d) noexcept {
  const struct {
    PyObject* key;  // null: a resolved device, taken from `resolved`
    PyObject* dflt;
    PyObject* resolved;
  } fields[11] = {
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
  TextBuilder key;
  for (size_t k = 0; k < std::size(fields); ++k) {
    const auto& f = fields[k];
    if (k && key.add_literal("_") < 0) return nullptr;
    Ref value = f.key ? config_get(config, f.key, f.dflt) : Ref::newref(f.resolved);
    if (!value || key.add_formatted(value.borrow()) < 0) return nullptr;
  }
  return key.finish();
}

// `found` when it is true, else `configured`: a local copy wins over the id.
Ref local_or_configured(PyObject* found, PyObject* configured) noexcept {
  int usable = PyObject_IsTrue(found);
  if (usable < 0) return nullptr;
  return Ref::newref(usable ? found : configured);
}

// "<prefix><value> on <device>", both fields as an f-string writes them.
template <size_t Size>
int log_loading(const char (&prefix)[Size], PyObject* value, PyObject* device) noexcept {
  Ref info = host_logger_method(N.info);
  if (!info) return -1;
  TextBuilder text;
  if (text.add_literal(prefix) < 0 || text.add_formatted(value) < 0 ||
      text.add_literal(" on ") < 0 || text.add_formatted(device) < 0)
    return -1;
  return host_log_with(info.borrow(), text);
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
  Ref resolve = host_resolve_modelscope_cache();
  if (!resolve) return -1;
  Ref model_name = config_item(config, N.model_name);
  if (!model_name) return -1;
  Ref model_path = call(resolve.borrow(), {model_name.borrow()});
  if (!model_path) return -1;
  resolve.reset();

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
    Ref found = local_copy_of(forced_aligner.borrow());
    if (!found) return -1;
    Ref value = local_or_configured(found.borrow(), forced_aligner.borrow());
    if (!value || set_item(kw, N.forced_aligner, value.borrow()) < 0) return -1;
  }

  Ref vad_model = config_get(config, N.vad_model, N.empty);
  if (!vad_model) return -1;
  int want_vad = PyObject_IsTrue(vad_model.borrow());
  if (want_vad < 0) return -1;
  if (want_vad) {
    Ref vad_path = local_copy_of(vad_model.borrow());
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
    Ref spk_path = local_copy_of(spk_model.borrow());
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
  Ref info = host_logger_method(N.info);
  if (!info) return -1;
  TextBuilder text;
  if (text.add_literal("FunASR Zorvan3-ASR model loaded: spk=") < 0 ||
      text.add_formatted(spk_model.borrow()) < 0 || text.add_literal(", vad=") < 0 ||
      text.add_formatted(vad_model.borrow()) < 0 || text.add_literal(", forced_aligner=") < 0 ||
      text.add_formatted(forced_aligner.borrow()) < 0)
    return -1;
  return host_log_with(info.borrow(), text);
}

// `key in cache`; an exact dict answers from its table, as its __contains__ does.
int cache_contains(PyObject* cache, PyObject* key) noexcept {
  if (PyDict_CheckExact(cache)) return PyDict_Contains(cache, key);
  return PySequence_Contains(cache, key);
}

// KeyError(key), with the key as the only argument even when it is a tuple.
void raise_key_error(PyObject* key) noexcept {
  Ref exc = call(PyExc_KeyError, {key});
  if (exc) raise_instance(std::move(exc));
}

// cache[key]; an exact dict answers from its table, and has no __missing__.
Ref cache_item(PyObject* cache, PyObject* key) noexcept {
  if (!PyDict_CheckExact(cache)) return Ref::steal(PyObject_GetItem(cache, key));
  PyObject* v = PyDict_GetItemWithError(cache, key);
  if (v) return Ref::newref(v);
  if (!PyErr_Occurred()) raise_key_error(key);
  return nullptr;
}

// The body of the with block. The cache is reached through the class at
// every access, as `cls._funasr_model_cache` would be; it is documented to be
// a dict, but only the mapping protocol is relied on.
Ref fetch_or_build(PyObject* cls, PyObject* config, PyObject* cache_key,
                   const Devices& d) noexcept {
  Ref cache = getattr(cls, N.funasr_model_cache);
  if (!cache) return nullptr;
  int present = cache_contains(cache.borrow(), cache_key);
  if (present < 0) return nullptr;
  cache.reset();
  if (!present && build_entry(cls, config, cache_key, d) < 0) return nullptr;
  // A hit and a fresh creation both return what the cache holds now.
  cache = getattr(cls, N.funasr_model_cache);
  if (!cache) return nullptr;
  return cache_item(cache.borrow(), cache_key);
}

// list(cache.keys()): an exact dict's keys in insertion order; anything
// else is asked for its keys, which a dict subclass may answer otherwise.
Ref listed_keys(PyObject* cache) noexcept {
  if (PyDict_CheckExact(cache)) return Ref::steal(PyDict_Keys(cache));
  Ref keys = call_method(cache, N.keys, {});
  if (!keys) return nullptr;
  return Ref::steal(PySequence_List(keys.borrow()));
}

// Lists the keys, collects every one that differs from keep_key, then
// deletes those in order, reaching the cache through the class for each.
// A key's comparison may run code that changes either list: both are walked
// as a for loop walks them.
int drop_all_but(PyObject* cls, PyObject* keep_key) noexcept {
  Ref cache = getattr(cls, N.funasr_model_cache);
  if (!cache) return -1;
  Ref keys = listed_keys(cache.borrow());
  if (!keys) return -1;
  cache.reset();
  Ref keys_to_remove = Ref::steal(PyList_New(0));
  if (!keys_to_remove) return -1;
  // A key that is keep_key itself is a str or None, whose != runs no code
  // and says False: the identity shortcut changes nothing.
  if (walk_live(keys.borrow(), [&](Py_ssize_t, PyObject* key) noexcept {
        int differs = PyObject_RichCompareBool(key, keep_key, Py_NE);
        if (differs < 0) return -1;
        return differs && PyList_Append(keys_to_remove.borrow(), key) < 0 ? -1 : 0;
      }) < 0)
    return -1;
  keys.reset();
  if (walk_live(keys_to_remove.borrow(), [&](Py_ssize_t, PyObject* key) noexcept {
        Ref target = getattr(cls, N.funasr_model_cache);
        return !target || PyObject_DelItem(target.borrow(), key) < 0 ? -1 : 0;
      }) < 0)
    return -1;
  // The list as it is after the deletions, which ran code of the keys.
  const Py_ssize_t count = PyList_GET_SIZE(keys_to_remove.borrow());
  if (count == 0) return 0;
  Ref info = host_logger_method(N.info);
  if (!info) return -1;
  TextBuilder text;
  if (text.add_literal("Cleared ") < 0 ||
      text.add_decimal(PyList_GET_SIZE(keys_to_remove.borrow())) < 0 ||
      text.add_literal(" stale FunASR Zorvan3 model cache entries") < 0)
    return -1;
  return host_log_with(info.borrow(), text);
}

}  // namespace

Ref get_or_create_funasr_model(PyObject* cls, PyObject* config) noexcept {
  // Devices and key come first and outside the lock: they call into the
  // host, which must not be able to stall other threads' cache hits.
  Devices d;
  d.device = resolve_configured_device(config, N.device);
  if (!d.device) return nullptr;
  d.spk_device = resolve_configured_device(config, N.spk_device);
  if (!d.spk_device) return nullptr;
  d.vad_device = resolve_configured_device(config, N.vad_device);
  if (!d.vad_device) return nullptr;
  Ref cache_key = build_cache_key(config, d);
  if (!cache_key) return nullptr;

  Ref lock = getattr(cls, N.funasr_cache_lock);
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
