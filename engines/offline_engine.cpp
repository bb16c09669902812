// The offline engine: whole utterances, one toolkit call per call.
#include "engines/engines.h"

#include "engines/engine_common.h"
#include "outside/host.h"
#include "capi/names.h"
#include "capi/calls.h"

namespace zorvan {

Ref offline_init(PyObject* self, PyObject* dtype, PyObject* max_inference_batch_size,
                 PyObject* max_new_tokens, PyObject* ncpu, PyObject* kwargs,
                 PyObject* defining_class) noexcept {
  // A key the caller passed wins whatever its value, None included.
  if (set_default(kwargs, N.model, N.model_id) < 0) return nullptr;
  if (set_default(kwargs, N.revision, N.empty) < 0) return nullptr;
  // Read on every construction, so a host that rebinds ModelType, or whose
  // enumeration lacks the member, finds out here even when it passed the key.
  Ref model_type = host_model_type_value();
  if (!model_type) return nullptr;
  if (set_default(kwargs, N.model_type, model_type.borrow()) < 0) return nullptr;

  if (!call_base_init(self, defining_class, kwargs)) return nullptr;

  // After the base initialiser, so these replace whatever it set.
  if (setattr(self, N.dtype, dtype) < 0 ||
      setattr(self, N.max_inference_batch_size, max_inference_batch_size) < 0 ||
      setattr(self, N.max_new_tokens, max_new_tokens) < 0 || setattr(self, N.ncpu, ncpu) < 0 ||
      setattr(self, N.funasr_model, Py_None) < 0)
    return nullptr;
  return none_result();
}

Ref offline_load(PyObject* self) noexcept {
  if (!call_method(self, N.load_funasr_model, {})) return nullptr;
  return none_result();
}

Ref offline_transcribe(PyObject* self, PyObject* audio, PyObject* language) noexcept {
  Ref lang = chosen_language(self, language);
  if (!lang) return nullptr;
  // output_timestamp stays at its default: the adapter then decides
  // timestamps from the speaker setting.
  return call_method(self, N.transcribe_with_funasr, {audio, lang.borrow()});
}

Ref offline_stream_generate(PyObject* self, PyObject* audio, bool, PyObject* language) noexcept {
  // No real streaming: each chunk is a whole utterance of its own, and
  // is_final ends nothing. Through the instance, so a subclass's transcribe
  // serves both entry points.
  return call_method(self, N.transcribe, {audio, language});
}

Ref offline_reset(PyObject*) noexcept { return none_result(); }

}  // namespace zorvan
