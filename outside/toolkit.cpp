// The toolkit facade as the module calls it.
#include "outside/toolkit.h"

#include "capi/calls.h"
#include "capi/globals.h"
#include "capi/names.h"

namespace zorvan {

Ref toolkit_auto_model(PyObject* kwargs) noexcept {
  Ref auto_model = global(N.AutoModel);
  if (!auto_model) return nullptr;
  return call_with_kwargs_copy(auto_model.borrow(), kwargs);
}

// Called as methods, which is what model.generate(...) does: looked up on
// the instance, so an instance attribute of that name wins.
Ref toolkit_generate(PyObject* model, PyObject* audio, unsigned mask,
                     PyObject* const* values) noexcept {
  PyObject* kwnames = N.kw_generate[mask];
  switch (PyTuple_GET_SIZE(kwnames)) {
    case 1: return call_method_kw(model, N.generate, {audio}, kwnames);
    case 2: return call_method_kw(model, N.generate, {audio, values[0]}, kwnames);
    case 3: return call_method_kw(model, N.generate, {audio, values[0], values[1]}, kwnames);
    default:
      return call_method_kw(model, N.generate, {audio, values[0], values[1], values[2]},
                            kwnames);
  }
}

Ref toolkit_inference(PyObject* model, PyObject* audio, PyObject* language,
                      PyObject* output_timestamp) noexcept {
  Ref inner = getattr(model, N.model);
  if (!inner) return nullptr;
  Ref key = Ref::steal(PyList_New(1));
  if (!key) return nullptr;
  PyList_SET_ITEM(key.borrow(), 0, Py_NewRef(N.fallback));
  return call_method_kw(inner.borrow(), N.inference,
                        {audio, key.borrow(), language, output_timestamp}, N.kw_inference);
}

}  // namespace zorvan
