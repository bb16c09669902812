// Dicts with a fixed sequence of str keys, stamped out from a prebuilt
// template instead of being filled key by key, and the values of such keys
// looked up in an exact dict's table directly.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "outside/names.h"
#include "outside/object_layout.h"

namespace zorvan {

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
  // N, where given, is size(), known where the call is made, so that the
  // values are written without a loop.
  //
  // A table of the smallest size is taken, as insertion takes it, from the
  // interpreter's reserve of freed ones, which holds at most
  // layout::kKeptSmallTables. A caller making more small dicts than that at
  // once passes `fresh` for those past that count: insertion could only
  // have allocated theirs afresh, and allocating directly is cheaper.
  template <int N = 0>
  Ref build(PyObject* const* values, bool fresh = false) noexcept;

 private:
  int make_template() noexcept;
  int check_template() noexcept;
  Ref build_first(PyObject* const* values) noexcept;
  Ref build_by_insertion(PyObject* const* values) noexcept;
  template <int N>
  Ref stamp(PyObject* const* values, bool fresh) noexcept;
  layout::DictKeys* first_table(PyObject* dict, PyObject* const* values) noexcept;

  KeySet keys_;
  // Made on first use and kept for the rest of the process, as the names
  // are; never handed out, so nothing but build() ever sees it.
  PyObject* template_ = nullptr;
  std::size_t table_bytes_ = 0;  // the size of the template's table
  bool small_table_ = false;     // the template's table is of the smallest size
  bool keys_immortal_ = false;   // every key is immortal
};

// ---- the inline fast paths

// What they share with dict_build.cpp.
namespace dict_detail {

// Whether the mirrored layout (outside/object_layout.h) is the interpreter's.
// Found out when the first template is made; until then, and for the rest of
// the process once found wrong, every dict is filled key by key and every
// key is looked up by the dict itself.
enum class Layout { unchecked, usable, unusable };
extern Layout g_layout;

// Whether a dict starts being tracked by the garbage collector when `v` is
// inserted into it under a str key: the test dict insertion makes.
inline bool may_be_tracked(PyObject* v) noexcept {
  PyTypeObject* type = Py_TYPE(v);
  if (!PyType_IS_GC(type) || (type->tp_is_gc && !type->tp_is_gc(v))) return false;
  // A tuple untracks itself once it holds nothing tracked; the dict follows.
  return type != &PyTuple_Type || PyObject_GC_IsTracked(v);
}

// Writes values[i] over the i-th entry's value and starts tracking the dict
// where inserting the values one by one would have: at the first value that
// may be tracked (the keys, str, never are). The entries hold the template's
// None, which is immortal (its count is not kept), so it is written over
// without being dropped: dropping it would do nothing. The dict is new and
// nobody else has seen it, so no version tag or watcher has to learn of the
// writes.
// N > 0 is n, known at compile time.
template <int N>
inline void fill(PyObject* dict, layout::UnicodeEntry* entries, PyObject* const* values,
                 int n) noexcept {
  if constexpr (N > 0) n = N;
  for (int i = 0; i < n; ++i) entries[i].me_value = Py_NewRef(values[i]);
  // Asked from the last value, where the containers (timestamps, sentence
  // lists) usually stand.
  for (int i = n - 1; i >= 0; --i) {
    if (may_be_tracked(values[i])) {
      PyObject_GC_Track(dict);
      return;
    }
  }
}

// A table that may be read directly: combined, of exact str keys.
inline const layout::DictKeys* str_table(PyObject* dict) noexcept {
  if (g_layout != Layout::usable || layout::as_dict(dict)->ma_values) return nullptr;
  const layout::DictKeys* keys = layout::keys_of(dict);
  return keys->dk_kind == layout::kKeysUnicode ? keys : nullptr;
}

// Whether the first n entries hold the layout's keys, reading their values
// into `out` on the way: compared and read in one pass. What a layout that
// turns out not to be the table's has written is wiped. Spelled out for the
// common small tables (N > 0), a loop otherwise.
template <int N>
inline bool read_entries(const PyObject* const* __restrict keys, const std::int8_t* __restrict dest,
                         const layout::UnicodeEntry* entries, Py_ssize_t n,
                         PyObject** __restrict out) noexcept {
  if constexpr (N > 0) n = N;
  Py_ssize_t i = 0;
  for (; i < n; ++i) {
    if (entries[i].me_key != keys[i]) {
      while (i > 0) out[dest[--i]] = nullptr;
      return false;
    }
    out[dest[i]] = entries[i].me_value;
  }
  return true;
}

}  // namespace dict_detail

inline bool KeyReader::read_as(const Layout& layout, const layout::UnicodeEntry* entries,
                               Py_ssize_t n, PyObject** __restrict out) noexcept {
  if (layout.entries != n) return false;
  switch (n) {
    case 3: return dict_detail::read_entries<3>(layout.keys, layout.dest, entries, n, out);
    case 4: return dict_detail::read_entries<4>(layout.keys, layout.dest, entries, n, out);
    case 5: return dict_detail::read_entries<5>(layout.keys, layout.dest, entries, n, out);
    case 6: return dict_detail::read_entries<6>(layout.keys, layout.dest, entries, n, out);
    default: return dict_detail::read_entries<0>(layout.keys, layout.dest, entries, n, out);
  }
}

inline bool KeyReader::read_all(PyObject* dict, PyObject* (&found)[kSlots]) noexcept {
  const layout::DictKeys* table = dict_detail::str_table(dict);
  if (!table) return false;
  const layout::UnicodeEntry* entries = layout::unicode_entries(table);
  const Py_ssize_t n = table->dk_nentries;
  for (int m = 0; m < count_; ++m) {
    if (read_as(layouts_[m], entries, n, found)) return true;
  }
  return learn(table, found);
}

// A new dict whose table is a copy of the template's, with values[i] in the
// i-th entry. Its table is allocated as the interpreter allocates one of that
// size: the smallest by the dict itself (unless `fresh`), any other with
// PyObject_Malloc. Either is freed by the dict as its own.
template <int N>
inline Ref DictShape::stamp(PyObject* const* values, bool fresh) noexcept {
  const int n = N > 0 ? N : size();
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  layout::DictKeys* table;
  const bool inserted = small_table_ && !fresh;
  if (inserted) {
    table = first_table(dict.borrow(), values);
    if (!table) return PyErr_Occurred() ? nullptr : std::move(dict);
  } else {
    table = static_cast<layout::DictKeys*>(PyObject_Malloc(table_bytes_));
    if (!table) {
      PyErr_NoMemory();
      return nullptr;
    }
  }
  // The dict's table until now is either the one shared empty table, which
  // is immortal and needs no release, or the one just made, holding the
  // first key, written over with an image of the template's, whose counts
  // and order are the same.
  std::memcpy(table, layout::keys_of(template_), table_bytes_);
  table->dk_version = 0;  // as a new table's; the template's is never asked for one
  if (!keys_immortal_) {
    PyObject* const* keys = keys_.keys();
    for (int i = inserted ? 1 : 0; i < n; ++i) Py_INCREF(keys[i]);
  }
  layout::as_dict(dict.borrow())->ma_keys = reinterpret_cast<PyDictKeysObject*>(table);
  layout::as_dict(dict.borrow())->ma_used = n;
  dict_detail::fill<N>(dict.borrow(), layout::unicode_entries(table), values, n);
  return dict;
}

template <int N>
inline Ref DictShape::build(PyObject* const* values, bool fresh) noexcept {
  if (template_ && dict_detail::g_layout == dict_detail::Layout::usable) {
    if (N == 0 || N == size()) return stamp<N>(values, fresh);
    return stamp<0>(values, fresh);
  }
  return build_first(values);
}

}  // namespace zorvan
