// Lookup of module globals, repeated at every use so that rebinding works.
//
// Every use must see the binding of that moment, yet two dictionary lookups
// per use cost more than the interpreter pays for a global in Python code
// (it caches by the dictionary's version). The same is done here with the
// interpreter's dictionary watchers: a call site's memo holds the answer
// (with references of its own) and the count of namespace changes it was
// taken under; every change to a watched dictionary bumps the count before
// it is made, so a memo taken earlier is never served again.
//
// A lookup's answer depends on the dictionary's contents alone only while
// every key in it is an exact str: a key of another type with the same hash
// as the name is asked whether it equals the name, and its answer may
// change with no change to the dictionary at all. So nothing is remembered
// from a dictionary that holds such a key, or that could not be watched.
// Whether a dictionary's keys are all exact str is found by a walk when it
// is first watched and then kept up to date from the insertions the watcher
// reports.
//
// Memos hold strong references, yet keep no replaced binding alive: every
// change to a watched dictionary first drops every memo. That drop never
// frees an object, so it runs no code inside the watcher: a memo is taken
// only from dictionaries with no change since, each of which still holds
// what the memo holds at the moment the change is reported (the watcher is
// told before the change is made).
//
// If other native code clears this module's watcher (PyDict_ClearWatcher
// with its id), changes are no longer reported: memos taken before keep
// answering with what they hold, so a global rebound after that is not seen
// at those call sites. Nothing is freed under them and nothing crashes; a
// later fill finds the watcher gone and remembers nothing more.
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

Memo* g_memos = nullptr;  // every memo ever filled, linked through `next`

int g_watcher_id = -1;  // -1: not registered (yet, or it could not be)
bool g_watcher_failed = false;

// The dictionaries watched so far, by identity only (a dictionary that goes
// away is reported and taken out), with what is known of their keys.
enum class Keys : std::uint8_t { AllStr, Other, Unknown };
struct Watched {
  PyObject* dict;
  Keys keys;
};
constexpr int kMaxWatched = 8;
Watched g_watched[kMaxWatched];
int g_nwatched = 0;

Watched* find_watched(PyObject* dict) noexcept {
  for (int i = 0; i < g_nwatched; ++i) {
    if (g_watched[i].dict == dict) return &g_watched[i];
  }
  return nullptr;
}

void forget_watched(PyObject* dict) noexcept {
  for (int i = 0; i < g_nwatched; ++i) {
    if (g_watched[i].dict == dict) {
      g_watched[i] = g_watched[--g_nwatched];
      return;
    }
  }
}

void drop_memos() noexcept {
  for (Memo* m = g_memos; m; m = m->next) {
    m->generation = 0;
    Py_CLEAR(m->owner);
    Py_CLEAR(m->value);
  }
}

int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) noexcept {
  ++g_generation;
  drop_memos();
  Watched* w = find_watched(dict);
  if (!w) return 0;
  switch (event) {
    case PyDict_EVENT_ADDED:
      if (!PyUnicode_CheckExact(key)) w->keys = Keys::Other;
      break;
    case PyDict_EVENT_CLEARED:
      w->keys = Keys::AllStr;
      break;
    case PyDict_EVENT_CLONED:
      w->keys = Keys::Unknown;
      break;
    case PyDict_EVENT_DEALLOCATED:
      forget_watched(dict);
      break;
    default:
      break;
  }
  return 0;
}

// Whether every key of `dict` is an exact str. Looking at the keys runs no
// code.
bool all_str_keys(PyObject* dict) noexcept {
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
  }
  return true;
}

// True when an answer found in `dict` may be remembered: it is watched from
// now on (the watcher still ours), and all its keys are exact str. False,
// with no exception set, otherwise.
bool rememberable(PyObject* dict) noexcept {
  if (g_watcher_failed || !PyDict_CheckExact(dict)) return false;
  if (g_watcher_id < 0) {
    g_watcher_id = PyDict_AddWatcher(on_dict_event);
    if (g_watcher_id < 0) {
      PyErr_Clear();
      g_watcher_failed = true;
      return false;
    }
  }
  Watched* w = find_watched(dict);
  if (!w) {
    if (g_nwatched == kMaxWatched) return false;
    w = &g_watched[g_nwatched++];
    w->dict = dict;
    w->keys = Keys::Unknown;
  }
  // Watching again is how a watcher cleared by someone else is noticed.
  if (PyDict_Watch(g_watcher_id, dict) < 0) {
    PyErr_Clear();
    g_watcher_failed = true;
    return false;
  }
  if (w->keys == Keys::Unknown) w->keys = all_str_keys(dict) ? Keys::AllStr : Keys::Other;
  return w->keys == Keys::AllStr;
}

void link(Memo& memo) noexcept {
  if (memo.linked) return;
  memo.linked = true;
  memo.next = g_memos;
  g_memos = &memo;
}

// Fills `memo`; what it held before was dropped at the change that made it
// stale, so there is nothing to release.
void store(Memo& memo, PyObject* owner, PyObject* value) noexcept {
  link(memo);
  Py_XSETREF(memo.owner, Py_XNewRef(owner));
  Py_XSETREF(memo.value, Py_NewRef(value));
  memo.generation = g_generation;
}

// Whether a global found now may be remembered: the module namespace (which
// a later binding there would shadow builtins from) and, for a name found in
// builtins, the builtins too.
bool global_rememberable(PyObject* name) noexcept {
  if (!g_module_dict || !rememberable(g_module_dict)) return false;
  int in_module = PyDict_Contains(g_module_dict, name);
  if (in_module < 0) {
    PyErr_Clear();
    return false;
  }
  if (in_module) return true;
  return g_builtins_dict && rememberable(g_builtins_dict);
}

// Whether `name` is bound to `value` now. A read can rebind the name in a
// namespace that was not yet watched while it ran, which no change count
// shows; asked once global_rememberable holds, so the lookup meets only
// exact-str keys and runs no code.
bool still_bound(PyObject* name, PyObject* value) noexcept {
  PyObject* found = nullptr;
  for (PyObject* dict : {g_module_dict, g_builtins_dict}) {
    if (!dict) continue;
    found = PyDict_GetItemWithError(dict, name);
    if (found || PyErr_Occurred()) break;
  }
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return found == value;
}
}  // namespace

void set_global_namespaces(PyObject* module_dict, PyObject* builtins_dict) noexcept {
  Py_XINCREF(module_dict);
  Py_XINCREF(builtins_dict);
  Py_XSETREF(g_module_dict, module_dict);
  Py_XSETREF(g_builtins_dict, builtins_dict);
  ++g_generation;
  drop_memos();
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
  // nothing watched, and when what it rests on has exact-str keys only
  // (finding that out runs no code).
  if (v && g_generation == before && global_rememberable(name) && still_bound(name, v.borrow()))
    store(memo, nullptr, v.borrow());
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
  if (!v || g_generation != before || !PyModule_CheckExact(owner.borrow())) return v;
  // Remembered only when the answer is the namespace's own entry (not one of
  // a module __getattr__), nothing watched changed meanwhile, the global
  // still names the module read, and both the global and the module's
  // namespace have exact-str keys only. From here on nothing runs code:
  // lookups of a str in dicts of str keys.
  PyObject* dict = PyModule_GetDict(owner.borrow());
  if (!dict || !global_rememberable(global_name) || !still_bound(global_name, owner.borrow()) ||
      !rememberable(dict))
    return v;
  PyObject* entry = PyDict_GetItemWithError(dict, name);
  if (!entry) {
    PyErr_Clear();
    return v;
  }
  if (entry == v.borrow()) store(memo, owner.borrow(), v.borrow());
  return v;
}

}  // namespace zorvan
