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

// Called as methods, which is what model.generate(...) does: looked up on
// the instance (an instance attribute of that name wins), and for a plain
// function no bound method is made.
Ref toolkit_generate(PyObject* model, PyObject* audio, unsigned mask,
                     PyObject* const* values) noexcept {
  PyObject* stack[6];
  size_t n = 0;
  stack[n++] = nullptr;
  stack[n++] = model;
  stack[n++] = audio;
  size_t extra = static_cast<size_t>(PyTuple_GET_SIZE(N.kw_generate[mask])) - 1;
  for (size_t i = 0; i < extra; ++i) stack[n++] = values[i];
  return vectorcall_method(N.generate, stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                           N.kw_generate[mask]);
}

Ref toolkit_inference(PyObject* model, PyObject* audio, PyObject* language,
                      PyObject* output_timestamp) noexcept {
  Ref inner = getattr(model, N.model);
  if (!inner) return nullptr;
  Ref key = Ref::steal(PyList_New(1));
  if (!key) return nullptr;
  PyList_SET_ITEM(key.borrow(), 0, Py_NewRef(N.fallback));
  PyObject* stack[6] = {nullptr,  inner.borrow(), audio, key.borrow(), language,
                        output_timestamp};
  return vectorcall_method(N.inference, stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                           N.kw_inference);
}

}  // namespace zorvan
