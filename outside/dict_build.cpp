// Template dicts and direct lookups over the 3.12 keys table layout, checked
// against the interpreter before it is relied on.
#include "outside/dict_build.h"

#include <cstring>

#include "outside/object_layout.h"

namespace zorvan {

namespace dict_detail {
Layout g_layout = Layout::unchecked;
}  // namespace dict_detail

namespace {

using namespace layout;
using dict_detail::fill;
using dict_detail::g_layout;
using dict_detail::Layout;
using dict_detail::str_table;

// The head of the table of a dict of `n` str keys, filled without deletions:
// sizes that keep every entry read below inside the table's allocation.
bool head_fits(PyObject* dict, const DictKeys* keys, Py_ssize_t n) noexcept {
  if (as_dict(dict)->ma_values || as_dict(dict)->ma_used != n) return false;
  if (keys->dk_kind != kKeysUnicode || keys->dk_refcnt != 1 || keys->dk_nentries != n)
    return false;
  int log2_size = keys->dk_log2_size;
  int log2_index_bytes = keys->dk_log2_index_bytes;
  if (log2_size < 3 || log2_size > 16 || log2_index_bytes < log2_size ||
      log2_index_bytes > log2_size + 3)
    return false;
  return keys->dk_usable >= 0 && keys->dk_usable + n <= usable_entries(keys);
}

// Where a table of exact str keys holds `key` (an exact str whose hash is
// `hash`): its entry's index, kAbsent, or kAskDict when an entry holds
// another str of the same hash, whose text the dict's own lookup would
// compare. The probe sequence is the dict's own, so it meets the key where
// the dict would, and ends where the dict's lookup ends: at an empty slot,
// of which a table always has some.
constexpr Py_ssize_t kAbsent = -1;
constexpr Py_ssize_t kAskDict = -3;
inline Py_ssize_t probe(const DictKeys* keys, PyObject* key, Py_hash_t hash) noexcept {
  const UnicodeEntry* entries = unicode_entries(keys);
  std::size_t mask = (std::size_t{1} << keys->dk_log2_size) - 1;
  std::size_t perturb = static_cast<std::size_t>(hash);
  std::size_t i = perturb & mask;
  for (;;) {
    Py_ssize_t ix = index_at(keys, i);
    if (ix >= 0) {
      PyObject* held = entries[ix].me_key;
      if (held == key) return ix;
      if (str_hash(held) == hash) return kAskDict;
    } else if (ix == kIndexEmpty) {
      return kAbsent;
    }
    perturb >>= kPerturbShift;
    i = mask & (i * 5 + perturb + 1);
  }
}

}  // namespace

void KeySet::resolve() noexcept {
  for (int i = 0; i < n_; ++i) {
    keys_[i] = N.*names_[i];
    PyObject_Hash(keys_[i]);  // an exact str: kept in it, and cannot fail
  }
  ready_ = true;
}

// Reads a table not met before, and keeps its layout when it can.
bool KeyReader::learn(const DictKeys* table, PyObject* (&found)[kSlots]) noexcept {
  const UnicodeEntry* entries = unicode_entries(table);
  const Py_ssize_t n = table->dk_nentries;
  const std::int8_t elsewhere = static_cast<std::int8_t>(keys_.size());
  bool keep = n <= kMaxEntries;
  Layout layout;
  layout.entries = n;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* key = entries[i].me_key;
    int k = elsewhere;
    if (key) {
      // The table's kind says every key is an exact str.
      if (!PyUnicode_CHECK_INTERNED(key)) return false;
      keep = keep && _Py_IsImmortal(key);
      int at = keys_.index_of(key);
      if (at >= 0) {
        found[at] = entries[i].me_value;
        k = at;
      }
    }
    if (keep) {
      layout.keys[i] = key;
      layout.dest[i] = static_cast<std::int8_t>(k);
    }
  }
  if (!keep) return true;
  if (count_ < kLayouts) {
    layouts_[count_++] = layout;
  } else {
    layouts_[next_] = layout;
    next_ = (next_ + 1) % kLayouts;
  }
  return true;
}

int read_str_key(PyObject* dict, PyObject* key, PyObject** value) noexcept {
  const DictKeys* table = str_table(dict);
  Py_hash_t hash = str_hash(key);
  if (!table || hash == -1) return -1;
  Py_ssize_t ix = probe(table, key, hash);
  if (ix == kAskDict) return -1;
  if (ix < 0) return 0;
  *value = unicode_entries(table)[ix].me_value;
  return 1;
}

Ref DictShape::build_first(PyObject* const* values) noexcept {
  if (g_layout == Layout::unusable) return build_by_insertion(values);
  int made = make_template();
  if (made < 0) return nullptr;
  if (made == 0) return build_by_insertion(values);
  return stamp<0>(values, false);
}

Ref DictShape::build_by_insertion(PyObject* const* values) noexcept {
  PyObject* const* keys = keys_.keys();
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (int i = 0; i < size(); ++i) {
    if (PyDict_SetItem(dict.borrow(), keys[i], values[i]) < 0) return nullptr;
  }
  return dict;
}

// The smallest table, made by the dict's first insertion (from the
// interpreter's reserve of freed ones, where it has one) and holding the
// first key. Null with an error set, or null with the dict filled key by
// key when the table is not the one the template was checked with; no
// template is relied on again then.
DictKeys* DictShape::first_table(PyObject* dict, PyObject* const* values) noexcept {
  PyObject* const* keys = keys_.keys();
  if (PyDict_SetItem(dict, keys[0], Py_None) < 0) return nullptr;
  DictKeys* table = keys_of(dict);
  const DictKeys* image = keys_of(template_);
  if (!as_dict(dict)->ma_values && table->dk_kind == kKeysUnicode &&
      table->dk_log2_size == image->dk_log2_size &&
      table->dk_log2_index_bytes == image->dk_log2_index_bytes && table->dk_refcnt == 1 &&
      table->dk_nentries == 1)
    return table;
  g_layout = Layout::unusable;
  for (int i = 0; i < size(); ++i) {
    if (PyDict_SetItem(dict, keys[i], values[i]) < 0) return nullptr;
  }
  return nullptr;
}

// Checks that the template is laid out as outside/object_layout.h says and
// sized as the interpreter counts it; then stamps a dict from it with values
// of its own and reads them back through the dict's lookup, its iteration,
// its length and its size. 1: the layout holds; 0: it does not; -1: an
// error is set.
int DictShape::check_template() noexcept {
  PyObject* const* keys = keys_.keys();
  const int n = size();
  PyObject* tmpl = template_;
  const DictKeys* head = keys_of(tmpl);
  if (!_Py_IsImmortal(Py_None) || PyObject_GC_IsTracked(tmpl) || !head_fits(tmpl, head, n))
    return 0;
  const UnicodeEntry* entries = unicode_entries(head);
  for (int i = 0; i < n; ++i) {
    if (entries[i].me_key != keys[i] || entries[i].me_value != Py_None ||
        str_hash(keys[i]) == -1 || probe(head, keys[i], str_hash(keys[i])) != i)
      return 0;
  }
  // A key the template does not hold is not found in it.
  PyObject* absent = N.dunder_sizeof;
  if (probe(head, absent, str_hash(absent)) != kAbsent) return 0;

  Ref size = Ref::steal(PyObject_CallMethodNoArgs(tmpl, N.dunder_sizeof));
  if (!size) return -1;
  Py_ssize_t bytes = PyLong_AsSsize_t(size.borrow());
  if (bytes == -1 && PyErr_Occurred()) return -1;
  if (bytes != Py_TYPE(tmpl)->tp_basicsize + static_cast<Py_ssize_t>(table_bytes_)) return 0;

  // Each key's value becomes the next key: distinct from None and from the
  // key beside it. All are interned str, so the dict stays untracked.
  PyObject* values[KeySet::kMaxKeys] = {};
  for (int i = 0; i < n; ++i) values[i] = keys[(i + 1) % n];
  Ref trial = stamp<0>(values, false);
  if (!trial) return -1;
  if (g_layout == Layout::unusable || PyObject_GC_IsTracked(trial.borrow()) ||
      PyDict_GET_SIZE(trial.borrow()) != n)
    return 0;
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  for (int i = 0; i < n; ++i) {
    PyObject* looked_up = PyDict_GetItemWithError(trial.borrow(), keys[i]);
    if (!looked_up && PyErr_Occurred()) return -1;
    if (looked_up != values[i]) return 0;
    if (!PyDict_Next(trial.borrow(), &pos, &key, &value) || key != keys[i] || value != values[i])
      return 0;
  }
  if (PyDict_Next(trial.borrow(), &pos, &key, &value)) return 0;
  Ref trial_size = Ref::steal(PyObject_CallMethodNoArgs(trial.borrow(), N.dunder_sizeof));
  if (!trial_size) return -1;
  return PyObject_RichCompareBool(size.borrow(), trial_size.borrow(), Py_EQ);
}

int DictShape::make_template() noexcept {
  // Filled as build_by_insertion fills a dict, so that its table (of str
  // keys, sized as insertion grows it) is the one such a dict has.
  // (_PyDict_NewPresized would make a table for keys of any type.)
  PyObject* nones[KeySet::kMaxKeys];
  for (PyObject*& none : nones) none = Py_None;
  Ref tmpl = build_by_insertion(nones);
  if (!tmpl) return -1;
  template_ = tmpl.borrow();
  const DictKeys* head = keys_of(template_);
  table_bytes_ = table_bytes(head);
  small_table_ = head->dk_log2_size <= kSmallestLog2Size;
  // An immortal object's count is not kept, so the table's references to
  // such keys need not be counted.
  keys_immortal_ = true;
  for (int i = 0; i < size(); ++i) {
    if (!_Py_IsImmortal(keys_.keys()[i])) keys_immortal_ = false;
  }
  int fits = check_template();
  if (fits <= 0) {
    template_ = nullptr;
    if (fits == 0) g_layout = Layout::unusable;
    return fits;
  }
  g_layout = Layout::usable;
  tmpl.release();
  return 1;
}

}  // namespace zorvan
