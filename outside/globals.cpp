// Lookup of module globals, repeated at every use so that rebinding works.
//
// Every use must see the binding of that moment, yet a dictionary lookup per
// use costs more than the interpreter pays for a global in Python code (it
// caches by the dictionary's version). The same is done here with the
// interpreter's dictionary watchers: answers are remembered until the
// dictionary they came from reports any change, which wipes them all before
// the change is made. The remembered values are borrowed: the watched
// dictionary holds them, and cannot drop one without telling us first.
#include "outside/globals.h"

#include <cstdint>
#include <cstring>

#include "outside/dict_watcher.h"
#include "outside/pyops.h"

namespace zorvan {

namespace {
PyObject* g_module_dict = nullptr;
PyObject* g_builtins_dict = nullptr;

// Two-way sets, picked by the name's address (names are interned and live
// forever); the most recent answer of a set comes first.
struct GlobalSlot {
  PyObject* name;
  PyObject* value;
};
// (namespace of a module, name) -> value.
struct AttrSlot {
  PyObject* dict;
  PyObject* name;
  PyObject* value;
};
constexpr std::size_t kSets = 32;
GlobalSlot g_globals[kSets][2];
AttrSlot g_attrs[kSets][2];

std::size_t set_of(PyObject* a, PyObject* b = nullptr) noexcept {
  auto h = (reinterpret_cast<std::uintptr_t>(a) ^ (reinterpret_cast<std::uintptr_t>(b) << 1)) *
           0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(h >> 59) % kSets;
}

// Counts the changes of watched namespaces: a memo taken under an older
// count is stale. Starts above 0, so that an empty memo never matches.
std::uint64_t g_generation = 1;

void forget_all() noexcept {
  std::memset(g_globals, 0, sizeof g_globals);
  std::memset(g_attrs, 0, sizeof g_attrs);
  ++g_generation;
}

// Runs before the change is made: nothing remembered outlives it.
int on_dict_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
  forget_all();
  return 0;
}

// Watches the dicts that answers are taken from, so that they may be
// remembered; an answer from a dict that cannot be watched is not.
DictWatcher g_watcher(on_dict_event);

bool watch(PyObject* dict) noexcept { return g_watcher.watch(dict); }

PyObject* lookup_uncached(PyObject* name) noexcept {
  for (PyObject* dict : {g_module_dict, g_builtins_dict}) {
    if (!dict) continue;
    PyObject* v = PyDict_GetItemWithError(dict, name);
    if (v || PyErr_Occurred()) return v;
  }
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return nullptr;
}

bool g_namespaces_watched = false;
}  // namespace

void set_global_namespaces(PyObject* module_dict, PyObject* builtins_dict) noexcept {
  Py_XINCREF(module_dict);
  Py_XINCREF(builtins_dict);
  Py_XSETREF(g_module_dict, module_dict);
  Py_XSETREF(g_builtins_dict, builtins_dict);
  forget_all();
  // Both must be watched before anything found in either is remembered: a
  // name found in builtins is shadowed by a later module binding.
  g_namespaces_watched = (!module_dict || watch(module_dict)) &&
                         (!builtins_dict || watch(builtins_dict));
}

PyObject* module_dict() noexcept { return g_module_dict; }

namespace {
// The value of a global, borrowed; `remembered` tells whether it may be kept
// until the namespaces change.
PyObject* find_global(PyObject* name, bool& remembered) noexcept {
  remembered = false;
  GlobalSlot* set = g_globals[set_of(name)];
  if (set[0].name == name) return remembered = true, set[0].value;
  if (set[1].name == name) return remembered = true, set[1].value;
  PyObject* v = lookup_uncached(name);
  if (!v) return nullptr;
  if (g_namespaces_watched) {
    set[1] = set[0];
    set[0] = {name, v};
    remembered = true;
  }
  return v;
}

// getattr(obj, name) for a plain module, whose answer comes from its watched
// namespace (`remembered`); anything else through getattr.
Ref find_module_attr(PyObject* obj, PyObject* name, bool& remembered) noexcept {
  remembered = false;
  // A plain module finds a name that its type does not define in its own
  // namespace, and nowhere else: module objects are made by the interpreter
  // with a fixed, immutable type.
  if (!PyModule_CheckExact(obj)) return getattr(obj, name);
  PyObject* dict = PyModule_GetDict(obj);
  AttrSlot* set = g_attrs[set_of(dict, name)];
  for (int i = 0; i < 2; ++i) {
    if (set[i].dict == dict && set[i].name == name) {
      remembered = true;
      return Ref::newref(set[i].value);
    }
  }
  PyObject* v = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
  if (!v) {
    if (PyErr_Occurred()) return nullptr;
    return getattr(obj, name);  // module __getattr__, or the AttributeError
  }
  if (_PyType_Lookup(&PyModule_Type, name)) return getattr(obj, name);
  Ref held = Ref::newref(v);
  if (watch(dict)) {
    set[1] = set[0];
    set[0] = {dict, name, v};
    remembered = true;
  }
  return held;
}
}  // namespace

Ref global(PyObject* name) noexcept {
  bool remembered;
  return Ref::newref(find_global(name, remembered));
}

Ref global(PyObject* name, Memo& memo) noexcept {
  if (memo.generation == g_generation) return Ref::newref(memo.value);
  bool remembered;
  PyObject* v = find_global(name, remembered);
  if (v && remembered) memo = {g_generation, v};
  return Ref::newref(v);
}

Ref module_attr(PyObject* obj, PyObject* name) noexcept {
  bool remembered;
  return find_module_attr(obj, name, remembered);
}

Ref global_attr(PyObject* global_name, PyObject* name, Memo& memo) noexcept {
  if (memo.generation == g_generation) return Ref::newref(memo.value);
  bool global_remembered;
  Ref owner = Ref::newref(find_global(global_name, global_remembered));
  if (!owner) return nullptr;
  bool attr_remembered;
  Ref v = find_module_attr(owner.borrow(), name, attr_remembered);
  // Both answers come from watched namespaces, unchanged while the count
  // stands: the global still names this module, and it still holds this.
  if (v && global_remembered && attr_remembered) memo = {g_generation, v.borrow()};
  return v;
}

}  // namespace zorvan
