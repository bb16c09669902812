// The toolkit facade as the module calls it.
#include "outside/toolkit.h"

#include "outside/globals.h"
#include "outside/names.h"
#include "outside/pyops.h"

namespace zorvan {

Ref toolkit_auto_model(PyObject* kwargs) noexcept {
  Ref auto_model = global(N.AutoModel);
  if (!auto_model) return nullptr;
  return call_with_kwargs_copy(auto_model.borrow(), kwargs);
}

Ref toolkit_generate(PyObject* model, PyObject* audio, unsigned mask,
                     PyObject* const* values) noexcept {
  Ref generate = getattr(model, N.generate);
  if (!generate) return nullptr;
  PyObject* stack[5];
  size_t n = 0;
  stack[n++] = nullptr;
  stack[n++] = audio;
  size_t extra = static_cast<size_t>(PyTuple_GET_SIZE(N.kw_generate[mask])) - 1;
  for (size_t i = 0; i < extra; ++i) stack[n++] = values[i];
  return call_kw(generate.borrow(), stack + 1, PY_VECTORCALL_ARGUMENTS_OFFSET,
                 N.kw_generate[mask]);
}

Ref toolkit_inference(PyObject* model, PyObject* audio, PyObject* language,
                      PyObject* output_timestamp) noexcept {
  Ref inner = getattr(model, N.model);
  if (!inner) return nullptr;
  Ref inference = getattr(inner.borrow(), N.inference);
  if (!inference) return nullptr;
  Ref key = Ref::steal(PyList_New(1));
  if (!key) return nullptr;
  PyList_SET_ITEM(key.borrow(), 0, Py_NewRef(N.fallback));
  PyObject* stack[5] = {nullptr, audio, key.borrow(), language, output_timestamp};
  return call_kw(inference.borrow(), stack + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, N.kw_inference);
}

}  // namespace zorvan
