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

}  // namespace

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
