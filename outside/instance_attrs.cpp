// Inline instance attributes, reached as the interpreter's own specialised
// attribute instructions reach them.
//
// An instance of an ordinary class keeps its attributes in an array of
// values beside the object, indexed by the position of the name in keys that
// all instances of the class share. When the class (its whole MRO) holds
// nothing under a name, the generic slots do one thing with that name: read
// or replace that value (or, when the instance keeps a real dict, use the
// dict). What a class holds is remembered under its version tag, which the
// interpreter changes whenever the class or any of its bases changes, and
// never gives out twice; so a remembered answer is the current one for as
// long as the tag matches. Anything out of the ordinary (a class with its own
// attribute hooks, an instance with a dict, an attribute not set yet) goes
// the generic way.
#include "outside/instance_attrs.h"

#include <cstdint>

#include "outside/object_layout.h"

namespace zorvan {

namespace {

// (name, class version) -> where the name sits in the class's shared keys.
struct Slot {
  PyObject* name;
  unsigned int version;
  layout::DictKeys* keys;
  Py_ssize_t index;
};
constexpr std::size_t kSlots = 64;
Slot g_slots[kSlots];

// Whether the restated layout has been seen to agree with the generic slot:
// -1 not yet, 1 yes, 0 no (the shortcut stays off for the process).
int g_layout_agrees = -1;

std::size_t slot_of(PyObject* name, unsigned int version) noexcept {
  auto h = (reinterpret_cast<std::uintptr_t>(name) ^ (std::uintptr_t{version} << 7)) *
           0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(h >> 58) % kSlots;
}

bool current_version(PyTypeObject* type, unsigned int& version) noexcept {
  version = type->tp_version_tag;
  return version != 0 && PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
}

// Compares the value found through the layout with what the generic slot
// finds, the first time there is a value to compare. The slot runs no code
// here: the class holds nothing under the name and has no attribute hooks.
void check_layout(PyObject* obj, PyObject* name, const Slot& slot) noexcept {
  PyObject** values = layout::inline_values(obj);
  if (!values || !values[slot.index]) return;
  PyObject* pending = PyErr_GetRaisedException();
  Ref generic = Ref::steal(PyObject_GenericGetAttr(obj, name));
  if (!generic) PyErr_Clear();
  g_layout_agrees = generic.borrow() == values[slot.index] ? 1 : 0;
  PyErr_SetRaisedException(pending);
}

// The slot for `name` on `type`, found or made; null when the class does not
// qualify.
const Slot* slot_for(PyTypeObject* type, PyObject* name) noexcept {
  unsigned int version;
  if (current_version(type, version)) {
    const Slot& s = g_slots[slot_of(name, version)];
    if (s.name == name && s.version == version) return &s;
  }
  if (g_layout_agrees == 0 || !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) ||
      !PyUnicode_CheckExact(name))
    return nullptr;
  // The lookup the generic slot makes; it also gives the class a version
  // tag when it has none.
  if (_PyType_Lookup(type, name)) return nullptr;
  if (!current_version(type, version)) return nullptr;
  layout::DictKeys* keys = layout::cached_keys(type);
  if (!keys || keys->dk_kind != layout::kKeysSplit) return nullptr;
  const layout::UnicodeEntry* entries = layout::unicode_entries(keys);
  for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i) {
    if (entries[i].me_key != name) continue;
    Slot& s = g_slots[slot_of(name, version)];
    s = {name, version, keys, i};
    return &s;
  }
  return nullptr;
}

// The inline value array of `obj` laid out by `slot`, or null.
PyObject** values_for(PyObject* obj, PyObject* name, const Slot* slot) noexcept {
  if (!slot) return nullptr;
  if (g_layout_agrees < 0) check_layout(obj, name, *slot);
  if (g_layout_agrees != 1) return nullptr;
  // The keys the values are indexed by: those of the class now. An instance
  // that keeps a real dict has no inline values.
  if (layout::cached_keys(Py_TYPE(obj)) != slot->keys) return nullptr;
  return layout::inline_values(obj);
}

// (name, class version) -> the function the class holds under the name, and
// whether the instance could shadow it: the name's position in the shared
// keys as of `nentries` entries (-1: not among them). The function is
// borrowed from the class, which keeps it while its version stands.
struct MethodSlot {
  PyObject* name;
  unsigned int version;
  PyObject* function;
  bool with_self;  // false: a staticmethod's function, called without obj
  layout::DictKeys* keys;
  Py_ssize_t nentries;
  Py_ssize_t index;
};
MethodSlot g_methods[kSlots];

Py_ssize_t index_in(const layout::DictKeys* keys, PyObject* name, Py_ssize_t from) noexcept {
  const layout::UnicodeEntry* entries = layout::unicode_entries(keys);
  for (Py_ssize_t i = from; i < keys->dk_nentries; ++i) {
    if (entries[i].me_key == name) return i;
  }
  return -1;
}

MethodSlot* method_slot_for(PyTypeObject* type, PyObject* name) noexcept {
  unsigned int version;
  if (current_version(type, version)) {
    MethodSlot& s = g_methods[slot_of(name, version)];
    if (s.name == name && s.version == version) return &s;
  }
  if (g_layout_agrees != 1 || !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) ||
      !PyUnicode_CheckExact(name))
    return nullptr;
  PyObject* descr = _PyType_Lookup(type, name);
  if (!descr || !current_version(type, version)) return nullptr;
  PyObject* function = nullptr;
  bool with_self = true;
  if (PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
    function = descr;
  } else if (Py_IS_TYPE(descr, &PyStaticMethod_Type)) {
    // Its callable is fixed when it is made (__func__ is read-only), and
    // binding hands out that callable itself.
    Ref inner = Ref::steal(PyObject_GetAttrString(descr, "__func__"));
    if (!inner) {
      PyErr_Clear();
      return nullptr;
    }
    function = inner.borrow();
    with_self = false;
  } else {
    return nullptr;
  }
  layout::DictKeys* keys = layout::cached_keys(type);
  if (!keys || keys->dk_kind != layout::kKeysSplit) return nullptr;
  MethodSlot& s = g_methods[slot_of(name, version)];
  s = {name, version, function, with_self, keys, keys->dk_nentries, index_in(keys, name, 0)};
  return &s;
}

}  // namespace

PyObject* call_plain_method(PyObject* name, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames, bool& handled) noexcept {
  handled = false;
  PyObject* obj = args[0];
  PyTypeObject* type = Py_TYPE(obj);
  if (type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
  MethodSlot* slot = method_slot_for(type, name);
  if (!slot || layout::cached_keys(type) != slot->keys) return nullptr;
  // An instance with a real dict, or one that holds a value under the name,
  // is left to the generic lookup.
  PyObject** values = layout::inline_values(obj);
  if (!values) return nullptr;
  // Keys shared by the instances only ever gain entries: those added since
  // the slot was filled are searched once.
  if (slot->index < 0 && slot->keys->dk_nentries != slot->nentries) {
    slot->index = index_in(slot->keys, name, slot->nentries);
    slot->nentries = slot->keys->dk_nentries;
  }
  if (slot->index >= 0 && values[slot->index]) return nullptr;
  handled = true;
  // Held for the call: the call may change the class and drop the function.
  Ref function = Ref::newref(slot->function);
  if (slot->with_self) return PyObject_Vectorcall(function.borrow(), args, nargsf, kwnames);
  return PyObject_Vectorcall(function.borrow(), args + 1,
                             (PyVectorcall_NARGS(nargsf) - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                             kwnames);
}

PyObject* inline_attr(PyObject* obj, PyObject* name) noexcept {
  PyTypeObject* type = Py_TYPE(obj);
  if (type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
  const Slot* slot = slot_for(type, name);
  PyObject** values = values_for(obj, name, slot);
  return values ? values[slot->index] : nullptr;
}

bool replace_inline_attr(PyObject* obj, PyObject* name, PyObject* value) noexcept {
  PyTypeObject* type = Py_TYPE(obj);
  if (type->tp_setattro != PyObject_GenericSetAttr) return false;
  const Slot* slot = slot_for(type, name);
  PyObject** values = values_for(obj, name, slot);
  if (!values) return false;
  PyObject* old = values[slot->index];
  // An attribute not set yet also enters the instance's insertion order:
  // left to the generic slot.
  if (!old) return false;
  values[slot->index] = Py_NewRef(value);
  Py_DECREF(old);
  return true;
}

}  // namespace zorvan
