// The transcription call: lazy load, float32 audio, generation keywords,
// `generate`, and the one fallback for the toolkit's short-audio padding error.
#include "adapter/adapter.h"

#include "capi/calls.h"
#include "capi/names.h"
#include "capi/text.h"
#include "outside/host.h"
#include "outside/numpy_ops.h"
#include "outside/toolkit.h"

namespace zorvan {

namespace {

// Truth of a required attribute: AttributeError when it is missing.
int attr_truth(PyObject* obj, PyObject* name) noexcept {
  Ref value = getattr(obj, name);
  if (!value) return -1;
  return PyObject_IsTrue(value.borrow());
}

// `audio` itself when its dtype is float32, else audio.astype(np.float32):
// a numeric conversion, never a rescaling.
Ref as_float32(PyObject* audio) noexcept {
  Ref dtype = getattr(audio, N.dtype);
  if (!dtype) return nullptr;
  Ref f32 = np_float32();
  if (!f32) return nullptr;
  Ref differs = Ref::steal(PyObject_RichCompare(dtype.borrow(), f32.borrow(), Py_NE));
  if (!differs) return nullptr;
  int convert = PyObject_IsTrue(differs.borrow());
  if (convert < 0) return nullptr;
  if (!convert) return Ref::newref(audio);
  Ref astype = getattr(audio, N.astype);
  if (!astype) return nullptr;
  f32 = np_float32();
  if (!f32) return nullptr;
  return call(astype.borrow(), {f32.borrow()});
}

// The generation keywords after "input": which are present, and their values
// in keyword order.
struct GenKeywords {
  unsigned mask = 0;
  PyObject* values[3] = {};
  size_t count = 0;
  Ref preset_spk_num;

  void add(unsigned bit, PyObject* value) noexcept {
    mask |= bit;
    values[count++] = value;
  }
};

int build_gen_keywords(PyObject* self, PyObject* language, PyObject* output_timestamp,
                       GenKeywords& gen) noexcept {
  if (PyUnicode_GET_LENGTH(language) != 0) gen.add(GEN_LANGUAGE, language);
  int spk_on = attr_truth(self, N.enable_spk);
  if (spk_on < 0) return -1;
  if (!spk_on) {
    // With diarization off the keyword is True or absent, never False.
    if (output_timestamp == Py_True) gen.add(GEN_OUTPUT_TIMESTAMP, Py_True);
    return 0;
  }
  // With diarization on, timestamps are never asked of `generate`.
  gen.preset_spk_num = getattr_or(self, N.preset_spk_num, Py_None);
  if (!gen.preset_spk_num) return -1;
  if (gen.preset_spk_num.borrow() == Py_None) return 0;
  Ref positive = Ref::steal(PyObject_RichCompare(gen.preset_spk_num.borrow(), N.int_0, Py_GT));
  if (!positive) return -1;
  int use = PyObject_IsTrue(positive.borrow());
  if (use < 0) return -1;
  if (use) gen.add(GEN_PRESET_SPK_NUM, gen.preset_spk_num.borrow());
  return 0;
}

Ref need_more_values(Py_ssize_t got) noexcept {
  if (PyErr_Occurred()) return nullptr;
  PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got,
               got == 1 ? "" : "s");
  return nullptr;
}

// `first, _ = pair`: exactly two items, taken by iteration.
Ref first_of_pair(PyObject* pair) noexcept {
  Ref it = iter_for_unpack(pair);
  if (!it) return nullptr;
  Ref first = Ref::steal(PyIter_Next(it.borrow()));
  if (!first) return need_more_values(0);
  Ref second = Ref::steal(PyIter_Next(it.borrow()));
  if (!second) return need_more_values(1);
  Ref extra = Ref::steal(PyIter_Next(it.borrow()));
  if (extra) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)",
                 static_cast<Py_ssize_t>(2));
    return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return first;
}

// Direct inference on the inner model, run while `error` is being handled.
Ref fallback(PyObject* self, PyObject* error_text, PyObject* audio, PyObject* language,
             PyObject* output_timestamp) noexcept {
  Ref warning = host_logger_method(N.warning);
  if (!warning) return nullptr;
  TextBuilder line;
  if (line.add_literal(
          "FunASR VAD padding error on short audio, falling back to direct inference: ") < 0 ||
      line.add_formatted(error_text) < 0)
    return nullptr;
  if (host_log_with(warning.borrow(), line) < 0) return nullptr;
  warning.reset();
  Ref model = getattr(self, N.funasr_model);
  if (!model) return nullptr;
  Ref pair = toolkit_inference(model.borrow(), audio, language, output_timestamp);
  if (!pair) return nullptr;
  Ref results = first_of_pair(pair.borrow());
  if (!results) return nullptr;
  return call_method(self, N.convert_funasr_results, {results.borrow()});
}

// The RuntimeError raised by `generate` is pending. Falls back when its text
// carries the padding marker; otherwise raises the same object again, with
// its traceback untouched.
Ref recover_or_reraise(PyObject* self, PyObject* audio, PyObject* language,
                       PyObject* output_timestamp) noexcept {
  Ref error = Ref::steal(PyErr_GetRaisedException());
  int padding = 0;
  {
    HandlingScope handling(error.borrow());
    Ref error_text = Ref::steal(PyObject_Str(error.borrow()));
    if (!error_text) return nullptr;
    padding = PySequence_Contains(error_text.borrow(), N.padding_marker);
    if (padding < 0) return nullptr;
    if (padding) return fallback(self, error_text.borrow(), audio, language, output_timestamp);
  }
  PyErr_SetRaisedException(error.release());
  return nullptr;
}

}  // namespace

Ref transcribe_with_funasr(PyObject* self, PyObject* audio, PyObject* language,
                           PyObject* output_timestamp) noexcept {
  Ref current = getattr_or(self, N.funasr_model, Py_None);
  if (!current) return nullptr;
  const bool not_loaded = current.borrow() == Py_None;
  current.reset();
  if (not_loaded) {
    Ref loaded = call_method(self, N.load_funasr_model, {});
    if (!loaded) return nullptr;
  }

  Ref audio32 = as_float32(audio);
  if (!audio32) return nullptr;

  Ref timestamps = Ref::newref(output_timestamp);
  if (output_timestamp == Py_None) {
    int spk_on = attr_truth(self, N.enable_spk);
    if (spk_on < 0) return nullptr;
    timestamps = Ref::newref(spk_on ? Py_False : Py_True);
  }

  GenKeywords gen;
  if (build_gen_keywords(self, language, timestamps.borrow(), gen) < 0) return nullptr;

  // Only this read and the call are guarded: everything above propagates
  // without a fallback.
  Ref model = getattr(self, N.funasr_model);
  Ref results =
      model ? toolkit_generate(model.borrow(), audio32.borrow(), gen.mask, gen.values) : nullptr;
  model.reset();
  if (!results) {
    if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) return nullptr;
    return recover_or_reraise(self, audio32.borrow(), language, timestamps.borrow());
  }
  return call_method(self, N.convert_funasr_results, {results.borrow()});
}

}  // namespace zorvan
