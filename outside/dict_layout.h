// The 3.12 layout of a dict's keys table, as far as outside/dict_build.cpp
// reads and writes it: the head of the table and its entries for str keys.
// These mirror `struct _dictkeysobject` and `PyDictUnicodeEntry` of the
// interpreter's internal dict header, which does not compile as C++. Nothing
// here is trusted until dict_build.cpp has checked it against a dict the
// interpreter built; include it nowhere else.
#pragma once
#include "outside/ref.h"

#include <cstddef>
#include <cstdint>

namespace zorvan::dict_layout {

struct KeysHead {
  Py_ssize_t dk_refcnt;
  std::uint8_t dk_log2_size;
  std::uint8_t dk_log2_index_bytes;
  std::uint8_t dk_kind;
  std::uint32_t dk_version;
  Py_ssize_t dk_usable;
  Py_ssize_t dk_nentries;
  // char dk_indices[1 << dk_log2_index_bytes], then the entries.
};

// An entry of a table whose keys are all exact str (their hash is the str's
// own, so none is stored). A deleted entry has both pointers null.
struct UnicodeEntry {
  PyObject* me_key;
  PyObject* me_value;
};

enum : std::uint8_t { KEYS_GENERAL = 0, KEYS_UNICODE = 1, KEYS_SPLIT = 2 };

inline PyDictObject* as_dict(PyObject* dict) noexcept {
  return reinterpret_cast<PyDictObject*>(dict);
}

inline KeysHead* keys_of(PyObject* dict) noexcept {
  return reinterpret_cast<KeysHead*>(as_dict(dict)->ma_keys);
}

inline UnicodeEntry* unicode_entries(KeysHead* keys) noexcept {
  char* indices = reinterpret_cast<char*>(keys) + sizeof(KeysHead);
  return reinterpret_cast<UnicodeEntry*>(indices + (std::size_t{1} << keys->dk_log2_index_bytes));
}

}  // namespace zorvan::dict_layout
