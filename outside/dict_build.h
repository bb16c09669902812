// Dicts with a fixed sequence of str keys, stamped out from a prebuilt
// template instead of being filled key by key, and the values of such keys
// looked up in an exact dict's table directly.
#pragma once
#include <cstddef>
#include <cstdint>

#include "outside/names.h"

namespace zorvan {

namespace layout {
struct DictKeys;
struct UnicodeEntry;
}

// A fixed sequence of keys, named as members of N. The names are made at the
// module's exec, after these sets are constructed, so they are taken from N
// when the set is first used.
class KeySet {
 public:
  using Key = PyObject* Names::*;
  static constexpr int kMaxKeys = 8;

  template <class... K>
  constexpr explicit KeySet(K... names) noexcept : names_{names...}, n_(sizeof...(K)) {
    static_assert(sizeof...(K) >= 1 && sizeof...(K) <= kMaxKeys);
  }
  KeySet(const KeySet&) = delete;
  KeySet& operator=(const KeySet&) = delete;

  int size() const noexcept { return n_; }
  PyObject* const* keys() noexcept {
    if (!ready_) resolve();
    return keys_;
  }
  // The position of `key` among the keys, by identity; -1 if it is none.
  int index_of(PyObject* key) noexcept {
    PyObject* const* all = keys();
    for (int i = 0; i < n_; ++i) {
      if (all[i] == key) return i;
    }
    return -1;
  }

 private:
  void resolve() noexcept;

  Key names_[kMaxKeys];
  int n_;
  bool ready_ = false;
  PyObject* keys_[kMaxKeys] = {};
};

// Reads the values of a KeySet's keys from exact dicts, all at once,
// remembering the key layouts of the tables it has read.
class KeyReader {
 public:
  constexpr explicit KeyReader(KeySet& keys) noexcept : keys_(keys) {}
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;

  // Slots the array given to read_all must have: one past each key, where
  // the values of other keys are dropped.
  static constexpr int kSlots = KeySet::kMaxKeys + 1;

  // The values an exact dict holds under the keys: found[i] (null on entry)
  // is set, borrowed, for each key the dict holds. Only when every key the
  // dict holds is an interned exact str: equal interned strings are one
  // object, so a key not met by identity is not there, and no comparison
  // runs Python code, just as none runs when each key is looked up. Returns
  // false otherwise, and `found` is then to be ignored. Runs no Python code;
  // the values are borrowed only until the next call that may.
  bool read_all(PyObject* dict, PyObject* (&found)[kSlots]) noexcept;

 private:
  static constexpr int kLayouts = 8;
  static constexpr int kMaxEntries = 16;
  // A table's keys, entry by entry (null where one was deleted), and where
  // each entry's value goes: the position of its key among the set's keys,
  // or the slot past them. Kept only for keys that are immortal: they are
  // never freed, so an entry holding the same pointer holds the same str.
  struct Layout {
    Py_ssize_t entries;
    PyObject* keys[kMaxEntries];
    std::int8_t dest[kMaxEntries];
  };
  static bool read_as(const Layout& layout, const layout::UnicodeEntry* entries, Py_ssize_t n,
                      PyObject** __restrict out) noexcept;
  bool learn(const layout::DictKeys* table, PyObject* (&found)[kSlots]) noexcept;

  KeySet& keys_;
  Layout layouts_[kLayouts] = {};
  int count_ = 0;  // layouts kept
  int next_ = 0;   // the one the next new layout replaces, once all are kept
};

// The value an exact dict holds under `key` (an exact str), looked up as the
// dict's own lookup does, for a table whose keys are all exact str: 1 with
// *value set (borrowed), 0 when the dict does not hold the key, -1 (nothing
// set, no error) when the dict's own lookup is to be asked instead. Runs no
// Python code.
int read_str_key(PyObject* dict, PyObject* key, PyObject** value) noexcept;

// Dicts holding exactly the keys of a KeySet, in its order.
class DictShape {
 public:
  template <class... K>
  constexpr explicit DictShape(K... names) noexcept : keys_(names...) {}
  DictShape(const DictShape&) = delete;
  DictShape& operator=(const DictShape&) = delete;

  KeySet& keys() noexcept { return keys_; }
  int size() const noexcept { return keys_.size(); }

  // A new dict holding values[i] (borrowed, size() of them) under the i-th
  // key, in key order: the dict inserting them one by one into PyDict_New()
  // gives, with the same table and the same garbage-collector tracking. The
  // same object may stand at several keys. Its table is a copy of a
  // template's when the table layout is the one outside/object_layout.h
  // restates; filled key by key otherwise.
  Ref build(PyObject* const* values) noexcept;

 private:
  int make_template() noexcept;
  int check_template() noexcept;
  Ref build_by_insertion(PyObject* const* values) noexcept;
  Ref stamp(PyObject* const* values) noexcept;
  layout::DictKeys* first_table(PyObject* dict, PyObject* const* values) noexcept;

  KeySet keys_;
  // Made on first use and kept for the rest of the process, as the names
  // are; never handed out, so nothing but build() ever sees it.
  PyObject* template_ = nullptr;
  std::size_t table_bytes_ = 0;  // the size of the template's table
  bool small_table_ = false;     // the template's table is of the smallest size
  bool keys_immortal_ = false;   // every key is immortal
};

}  // namespace zorvan
