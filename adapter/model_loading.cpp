// Model loading: an engine's settings become the toolkit configuration,
// the cache hands out the toolkit model, and the speaker cap is written.
#include "adapter/adapter.h"

#include "capi/calls.h"
#include "capi/names.h"
#include "capi/text.h"
#include "outside/host.h"

namespace zorvan {

namespace {

// Accepted precision names and their short forms, in table order.
Ref build_dtype_map() noexcept {
  Ref table = Ref::steal(PyDict_New());
  if (!table) return nullptr;
  const struct {
    PyObject* name;
    PyObject* short_form;
  } entries[] = {{N.bf16, N.bf16},   {N.bfloat16, N.bf16}, {N.fp16, N.fp16},
                 {N.float16, N.fp16}, {N.fp32, N.fp32},     {N.float32, N.fp32}};
  for (const auto& e : entries) {
    if (PyDict_SetItem(table.borrow(), e.name, e.short_form) < 0) return nullptr;
  }
  return table;
}

// Truth of a required attribute: AttributeError when it is missing.
int attr_truth(PyObject* obj, PyObject* name) noexcept {
  Ref value = getattr(obj, name);
  if (!value) return -1;
  return PyObject_IsTrue(value.borrow());
}

// getattr(self, "spk_mode", "vad_segment"), with "default" folded into
// "vad_segment" and a warning each time that happens.
Ref effective_spk_mode(PyObject* self) noexcept {
  Ref spk_mode = getattr_or(self, N.spk_mode, N.vad_segment);
  if (!spk_mode) return nullptr;
  Ref is_default = Ref::steal(PyObject_RichCompare(spk_mode.borrow(), N.default_, Py_EQ));
  if (!is_default) return nullptr;
  int unsupported = PyObject_IsTrue(is_default.borrow());
  if (unsupported < 0) return nullptr;
  if (!unsupported) return spk_mode;
  spk_mode = Ref::newref(N.vad_segment);
  Ref text = Ref::steal(PyUnicode_FromString(
      "Zorvan3-ASR: spk_mode=default is not supported, fallback to vad_segment"));
  if (!text || host_log(N.warning, text.borrow()) < 0) return nullptr;
  return spk_mode;
}

// _dtype_map.get(getattr(self, "dtype", "").lower(), "bf16")
Ref short_dtype(PyObject* self, PyObject* dtype_map) noexcept {
  Ref dtype = getattr_or(self, N.dtype, N.empty);
  if (!dtype) return nullptr;
  Ref lowered = call_method(dtype.borrow(), N.lower, {});
  if (!lowered) return nullptr;
  PyObject* found = PyDict_GetItemWithError(dtype_map, lowered.borrow());
  if (found) return Ref::newref(found);
  if (PyErr_Occurred()) return nullptr;
  return Ref::newref(N.bf16);
}

// getattr(self, name, "") if self.enable_spk else "": a voice-activity or
// speaker model is configured only while diarization is on.
Ref model_if_spk(PyObject* self, PyObject* name) noexcept {
  int on = attr_truth(self, N.enable_spk);
  if (on < 0) return nullptr;
  if (!on) return Ref::newref(N.empty);
  return getattr_or(self, name, N.empty);
}

// The thirteen entries, read from the engine in table order.
Ref build_config(PyObject* self, PyObject* spk_mode) noexcept {
  Ref dtype_map = build_dtype_map();
  if (!dtype_map) return nullptr;
  Ref config = Ref::steal(PyDict_New());
  if (!config) return nullptr;
  PyObject* c = config.borrow();
  auto put = [c](PyObject* key, const Ref& value) noexcept {
    return value && PyDict_SetItem(c, key, value.borrow()) == 0;
  };
  if (!put(N.model_name, getattr(self, N.model_name))) return nullptr;
  if (!put(N.device, getattr(self, N.device))) return nullptr;
  if (!put(N.dtype, short_dtype(self, dtype_map.borrow()))) return nullptr;
  if (!put(N.vad_model, model_if_spk(self, N.vad_model))) return nullptr;
  if (!put(N.vad_device, getattr_or(self, N.vad_device, N.cpu))) return nullptr;
  if (!put(N.spk_model, model_if_spk(self, N.spk_model))) return nullptr;
  if (!put(N.spk_device, getattr_or(self, N.spk_device, N.cpu))) return nullptr;
  if (!put(N.spk_mode, Ref::newref(spk_mode))) return nullptr;
  if (!put(N.merge_thr, getattr_or(self, N.merge_thr, N.float_0_78))) return nullptr;
  if (!put(N.forced_aligner, Ref::newref(N.aligner_id))) return nullptr;
  if (!put(N.max_new_tokens, getattr_or(self, N.max_new_tokens, N.int_256))) return nullptr;
  if (!put(N.max_inference_batch_size, getattr_or(self, N.max_inference_batch_size, N.int_16)))
    return nullptr;
  if (!put(N.ncpu, getattr_or(self, N.ncpu, N.int_4))) return nullptr;
  return config;
}

// "Zorvan3-ASR loaded: dtype=..., ncpu=..., device=...". The two entries are
// read back from the configuration, which the cache call may have changed;
// the device is the engine's setting read again, not the resolved one.
int log_loaded(PyObject* self, PyObject* config) noexcept {
  Ref info = host_logger_method(N.info);
  if (!info) return -1;
  TextBuilder text;
  if (text.add_literal("Zorvan3-ASR loaded: dtype=") < 0) return -1;
  Ref dtype = Ref::steal(PyObject_GetItem(config, N.dtype));
  if (!dtype || text.add_formatted(dtype.borrow()) < 0 || text.add_literal(", ncpu=") < 0)
    return -1;
  Ref ncpu = Ref::steal(PyObject_GetItem(config, N.ncpu));
  if (!ncpu || text.add_formatted(ncpu.borrow()) < 0 || text.add_literal(", device=") < 0)
    return -1;
  Ref device = getattr(self, N.device);
  if (!device || text.add_formatted(device.borrow()) < 0) return -1;
  return host_log_with(info.borrow(), text);
}

// Caps the speaker count on the toolkit's spectral clustering when
// diarization is on and the toolkit model has one. The model is read from
// the engine at each step, so what is tested is what the engine holds.
int cap_speakers(PyObject* self, PyObject* max_num_spks) noexcept {
  int on = attr_truth(self, N.enable_spk);
  if (on <= 0) return on;
  Ref spk_model = getattr_or(self, N.spk_model, N.empty);
  if (!spk_model) return -1;
  int named = PyObject_IsTrue(spk_model.borrow());
  if (named <= 0) return named;

  Ref model = getattr(self, N.funasr_model);
  if (!model) return -1;
  int has_cb = hasattr(model.borrow(), N.cb_model);
  if (has_cb <= 0) return has_cb;

  model = getattr(self, N.funasr_model);
  if (!model) return -1;
  Ref cb_model = getattr(model.borrow(), N.cb_model);
  if (!cb_model) return -1;
  int has_cluster = hasattr(cb_model.borrow(), N.spectral_cluster);
  if (has_cluster <= 0) return has_cluster;

  model = getattr(self, N.funasr_model);
  if (!model) return -1;
  cb_model = getattr(model.borrow(), N.cb_model);
  if (!cb_model) return -1;
  Ref cluster = getattr(cb_model.borrow(), N.spectral_cluster);
  if (!cluster) return -1;
  return setattr(cluster.borrow(), N.max_num_spks, max_num_spks);
}

}  // namespace

Ref load_funasr_model(PyObject* self) noexcept {
  Ref spk_mode = effective_spk_mode(self);
  if (!spk_mode) return nullptr;
  Ref config = build_config(self, spk_mode.borrow());
  if (!config) return nullptr;

  // Through the instance, so the engine's own class (or an override) runs.
  Ref model = call_method(self, N.get_or_create_funasr_model, {config.borrow()});
  if (!model || setattr(self, N.funasr_model, model.borrow()) < 0) return nullptr;
  model.reset();

  if (log_loaded(self, config.borrow()) < 0) return nullptr;

  Ref max_num_spks = getattr_or(self, N.max_num_spks, N.int_15);
  if (!max_num_spks) return nullptr;
  if (cap_speakers(self, max_num_spks.borrow()) < 0) return nullptr;

  if (setattr(self, N.is_loaded, Py_True) < 0) return nullptr;
  return Ref::newref(Py_None);
}

}  // namespace zorvan
