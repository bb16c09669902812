// The few pieces of the interpreter's object layout that the fast paths read:
// the keys table of a dict and the inline attribute values of an instance.
// They are those of CPython 3.12, which is what the module is built for; the
// interpreter's internal headers cannot be included from C++, so they are
// restated here. Whoever reads through them checks first, at run time, that
// the layout is what it says (see dict_build.cpp and instance_attrs.cpp).
#pragma once
#include "outside/ref.h"

#include <cstddef>
#include <cstdint>

#if PY_MAJOR_VERSION != 3 || PY_MINOR_VERSION != 12
#error "the object layout restated here is that of CPython 3.12"
#endif

namespace zorvan::layout {

// struct _dictkeysobject
struct DictKeys {
  Py_ssize_t dk_refcnt;
  std::uint8_t dk_log2_size;
  std::uint8_t dk_log2_index_bytes;
  std::uint8_t dk_kind;
  std::uint32_t dk_version;
  Py_ssize_t dk_usable;
  Py_ssize_t dk_nentries;
  char dk_indices[];
};

// The size (log2) of the smallest table, the size of those the interpreter
// keeps for reuse when they are freed.
constexpr std::uint8_t kSmallestLog2Size = 3;

// How many freed tables of that size the interpreter keeps at most.
constexpr int kKeptSmallTables = 80;

// dk_kind
constexpr std::uint8_t kKeysGeneral = 0;
constexpr std::uint8_t kKeysUnicode = 1;
constexpr std::uint8_t kKeysSplit = 2;

// An entry of a table whose keys are all exact str (kinds unicode and split;
// their hash is the str's own, so none is stored). A deleted entry has both
// pointers null; in a split table the values live apart.
struct UnicodeEntry {
  PyObject* me_key;
  PyObject* me_value;
};

// What an index slot holds when no entry was ever put there (deleted
// entries leave another negative mark, which a probe passes over).
constexpr Py_ssize_t kIndexEmpty = -1;

// How much of the hash each further probe mixes in.
constexpr int kPerturbShift = 5;

// The index in slot `i` of the table's index array, whose width grows with
// the table.
inline Py_ssize_t index_at(const DictKeys* keys, std::size_t i) noexcept {
  int log2_size = keys->dk_log2_size;
  if (log2_size < 8) return reinterpret_cast<const std::int8_t*>(keys->dk_indices)[i];
  if (log2_size < 16) return reinterpret_cast<const std::int16_t*>(keys->dk_indices)[i];
  if (log2_size < 32) return reinterpret_cast<const std::int32_t*>(keys->dk_indices)[i];
  return reinterpret_cast<const std::int64_t*>(keys->dk_indices)[i];
}

// The entries a table has room for: two thirds of its slots.
inline Py_ssize_t usable_entries(const DictKeys* keys) noexcept {
  return (Py_ssize_t{2} << keys->dk_log2_size) / 3;
}

// The bytes of a table of str keys, as the interpreter allocates it and as
// `dict.__sizeof__` counts it: head, index array and room for entries.
inline std::size_t table_bytes(const DictKeys* keys) noexcept {
  return sizeof(DictKeys) + (std::size_t{1} << keys->dk_log2_index_bytes) +
         sizeof(UnicodeEntry) * static_cast<std::size_t>(usable_entries(keys));
}

// A str's hash as it keeps it, -1 while not yet computed.
inline Py_hash_t str_hash(PyObject* str) noexcept {
  return reinterpret_cast<PyASCIIObject*>(str)->hash;
}

inline PyDictObject* as_dict(PyObject* dict) noexcept {
  return reinterpret_cast<PyDictObject*>(dict);
}

inline DictKeys* keys_of(PyObject* dict) noexcept {
  return reinterpret_cast<DictKeys*>(as_dict(dict)->ma_keys);
}

inline UnicodeEntry* unicode_entries(DictKeys* keys) noexcept {
  return reinterpret_cast<UnicodeEntry*>(keys->dk_indices +
                                         (std::size_t{1} << keys->dk_log2_index_bytes));
}
inline const UnicodeEntry* unicode_entries(const DictKeys* keys) noexcept {
  return unicode_entries(const_cast<DictKeys*>(keys));
}

// The keys a class's instances share, or null.
inline DictKeys* cached_keys(PyTypeObject* type) noexcept {
  if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return nullptr;
  return reinterpret_cast<DictKeys*>(reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys);
}

// The word before an instance with a managed dict (three pointers before the
// object) holds either its dict, or its inline values tagged by a low bit.
inline std::uintptr_t* dict_or_values(PyObject* obj) noexcept {
  return reinterpret_cast<std::uintptr_t*>(obj) - 3;
}

// The instance's inline values, or null when it keeps a dict instead.
inline PyObject** inline_values(PyObject* obj) noexcept {
  std::uintptr_t word = *dict_or_values(obj);
  if (!(word & 1)) return nullptr;
  return reinterpret_cast<PyObject**>(word + 1);
}

}  // namespace zorvan::layout
