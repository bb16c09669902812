// What both engines do alike: the base initialiser call and the language choice.
#pragma once
#include "capi/names.h"
#include "capi/calls.h"

namespace zorvan {

// super().__init__(**kwargs) as written inside the engine's class body: the
// super object is bound to the defining class, not to type(self), so that a
// host subclass of an engine still reaches BaseASR exactly once.
inline Ref call_base_init(PyObject* self, PyObject* defining_class, PyObject* kwargs) noexcept {
  if (!defining_class) {
    PyErr_SetString(PyExc_RuntimeError, "super(): __class__ cell not found");
    return nullptr;
  }
  Ref klass = Ref::newref(defining_class);
  Ref base = call(reinterpret_cast<PyObject*>(&PySuper_Type), {klass.borrow(), self});
  if (!base) return nullptr;
  Ref init = getattr(base.borrow(), N.dunder_init);
  if (!init) return nullptr;
  return call_with_kwargs_copy(init.borrow(), kwargs);
}

// `language` if it is non-empty, else the engine's own `language`, read now.
// `language` is exactly a str.
inline Ref chosen_language(PyObject* self, PyObject* language) noexcept {
  if (PyUnicode_GET_LENGTH(language) > 0) return Ref::newref(language);
  return getattr(self, N.language);
}

// kwargs.setdefault(key, value) on the keyword dict the calling rules made
// (exactly a dict, str keys): a key the caller passed wins, None included.
// Tested and set rather than PyDict_SetDefault, which in 3.13.0 leaves the
// dict corrupt when it fails to grow it. -1 with an exception set.
inline int set_default(PyObject* kwargs, PyObject* key, PyObject* value) noexcept {
  int present = PyDict_Contains(kwargs, key);
  if (present != 0) return present < 0 ? -1 : 0;
  return PyDict_SetItem(kwargs, key, value);
}

inline Ref none_result() noexcept { return Ref::newref(Py_None); }

}  // namespace zorvan
