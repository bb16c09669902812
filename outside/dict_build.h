// Dicts with a fixed sequence of str keys, stamped out from a prebuilt
// template instead of being filled key by key, and the values of such keys
// taken from an exact dict in one pass over its entries.
#pragma once
#include <cstdint>

#include "outside/names.h"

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

  // The values an exact dict holds under these keys, taken in one pass over
  // its entries: found[i] (null on entry) is set, borrowed, for each key the
  // dict holds. Only when every key the dict holds is an interned exact str:
  // equal interned strings are one object, so a key not met by identity is
  // not there, and no comparison runs Python code, just as none runs when
  // each key is looked up. Returns false otherwise, and `found` is then to
  // be ignored. Runs no Python code; the values are borrowed only until the
  // next call that may.
  bool read_interned(PyObject* dict, PyObject** found) noexcept;

 private:
  void resolve() noexcept;
  int index_of(PyObject* key) const noexcept;

  Key names_[kMaxKeys];
  int n_;
  bool ready_ = false;
  // Whether every key has a slot of its own in slot_: a key is then matched
  // by one comparison, with the key in its slot.
  bool slotted_ = false;
  PyObject* keys_[kMaxKeys] = {};
  std::int8_t slot_[64] = {};  // 1 + the index of the key in the slot; 0: none
};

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
  // same object may stand at several keys. Copied from a template when the
  // table layout is the one outside/object_layout.h restates, filled key by key
  // otherwise.
  Ref build(PyObject* const* values) noexcept;

 private:
  int make_template() noexcept;
  Ref build_by_insertion(PyObject* const* values) noexcept;

  KeySet keys_;
  // Made on first use and kept for the rest of the process, as the names
  // are; never handed out, so nothing but build() ever sees it.
  PyObject* template_ = nullptr;
  bool small_table_ = false;  // the template's table is of the smallest size
};

}  // namespace zorvan
