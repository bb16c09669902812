// Lookup of module globals, repeated at every use so that rebinding works.
#include "outside/globals.h"

namespace zorvan {

namespace {
PyObject* g_module_dict = nullptr;
PyObject* g_builtins_dict = nullptr;
}  // namespace

void set_global_namespaces(PyObject* module_dict, PyObject* builtins_dict) noexcept {
  Py_XINCREF(module_dict);
  Py_XINCREF(builtins_dict);
  Py_XSETREF(g_module_dict, module_dict);
  Py_XSETREF(g_builtins_dict, builtins_dict);
}

PyObject* module_dict() noexcept { return g_module_dict; }

Ref global(PyObject* name) noexcept {
  if (g_module_dict) {
    PyObject* v = PyDict_GetItemWithError(g_module_dict, name);
    if (v) return Ref::newref(v);
    if (PyErr_Occurred()) return nullptr;
  }
  if (g_builtins_dict) {
    PyObject* v = PyDict_GetItemWithError(g_builtins_dict, name);
    if (v) return Ref::newref(v);
    if (PyErr_Occurred()) return nullptr;
  }
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return nullptr;
}

}  // namespace zorvan
