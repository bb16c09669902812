// Lookup of module globals, repeated at every use so that rebinding works.
//
// Every use must see the binding of that moment, yet two dictionary lookups
// per use cost more than the interpreter pays for a global in Python code
// (it caches by the dictionary's version). The same is done here with the
// interpreter's dictionary watchers: a call site's memo holds the answer
// (with references of its own) and the count of namespace changes it was
// taken under; every change to a watched dictionary bumps the count before
// it is made, so a memo taken earlier is never served again. Nothing is
// remembered from a dictionary that could not be watched.
#include "capi/globals.h"

#include <utility>

#include "capi/calls.h"

namespace zorvan {

namespace {
PyObject* g_module_dict = nullptr;
PyObject* g_builtins_dict = nullptr;

// Counts the changes of watched namespaces. Starts above 0, so that an
// empty memo never matches.
std::uint64_t g_generation = 1;

int on_dict_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
  ++g_generation;
  return 0;
}

int g_watcher_id = -1;   // -1: not registered (yet, or it could not be)
bool g_watcher_failed = false;

// Watches `dict` from now on. False (no exception set) when that is not
// possible: not an exact dict, or no watcher to be had.
bool watch(PyObject* dict) noexcept {
  if (g_watcher_failed || !PyDict_CheckExact(dict)) return false;
  if (g_watcher_id < 0) {
    g_watcher_id = PyDict_AddWatcher(on_dict_event);
    if (g_watcher_id < 0) {
      PyErr_Clear();
      g_watcher_failed = true;
      return false;
    }
  }
  if (PyDict_Watch(g_watcher_id, dict) < 0) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// Both must be watched before anything found in either is remembered: a
// name found in builtins is shadowed by a later module binding.
bool g_namespaces_watched = false;

void store(Memo& memo, PyObject* owner, PyObject* value) noexcept {
  PyObject* old_owner = std::exchange(memo.owner, Py_XNewRef(owner));
  PyObject* old_value = std::exchange(memo.value, Py_NewRef(value));
  memo.generation = g_generation;
  // Released last: a destructor may run code that changes a namespace,
  // which only makes the memo stale.
  Py_XDECREF(old_owner);
  Py_XDECREF(old_value);
}
}  // namespace

void set_global_namespaces(PyObject* module_dict, PyObject* builtins_dict) noexcept {
  Py_XINCREF(module_dict);
  Py_XINCREF(builtins_dict);
  Py_XSETREF(g_module_dict, module_dict);
  Py_XSETREF(g_builtins_dict, builtins_dict);
  ++g_generation;
  g_namespaces_watched = (!module_dict || watch(module_dict)) &&
                         (!builtins_dict || watch(builtins_dict));
}

PyObject* module_dict() noexcept { return g_module_dict; }

Ref global(PyObject* name) noexcept {
  for (PyObject* dict : {g_module_dict, g_builtins_dict}) {
    if (!dict) continue;
    PyObject* v = PyDict_GetItemWithError(dict, name);
    if (v) return Ref::newref(v);
    if (PyErr_Occurred()) return nullptr;
  }
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return nullptr;
}

Ref global(PyObject* name, Memo& memo) noexcept {
  if (memo.generation == g_generation) return Ref::newref(memo.value);
  const std::uint64_t before = g_generation;
  Ref v = global(name);
  // Taken only when the lookup itself (a key's __eq__ may run code) changed
  // nothing watched.
  if (v && g_namespaces_watched && g_generation == before) store(memo, nullptr, v.borrow());
  return v;
}

Ref global_attr(PyObject* global_name, PyObject* name, Memo& memo) noexcept {
  // A module found its attribute in its own namespace, which is watched; a
  // change of the module's class touches no namespace, so the class is
  // checked on every use.
  if (memo.generation == g_generation && memo.owner && Py_IS_TYPE(memo.owner, &PyModule_Type))
    return Ref::newref(memo.value);
  const std::uint64_t before = g_generation;
  Ref owner = global(global_name);
  if (!owner) return nullptr;
  Ref v = getattr(owner.borrow(), name);
  if (!v || !g_namespaces_watched || !PyModule_CheckExact(owner.borrow())) return v;
  // Remembered only when the answer is the namespace's own entry (not one of
  // a module __getattr__) and nothing watched changed meanwhile.
  PyObject* dict = PyModule_GetDict(owner.borrow());
  PyObject* entry = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
  if (!entry && PyErr_Occurred()) return nullptr;
  if (entry == v.borrow() && g_generation == before && watch(dict) && g_generation == before)
    store(memo, owner.borrow(), v.borrow());
  return v;
}

}  // namespace zorvan
