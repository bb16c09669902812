// Template dicts and one-pass reads over the 3.12 keys table layout, checked
// against the interpreter before it is relied on.
#include "outside/dict_build.h"

#include "outside/object_layout.h"

namespace zorvan {

namespace {

using namespace layout;

// Whether the mirrored layout (outside/object_layout.h) is the interpreter's.
// Found out when the first template is made; once found wrong, every dict is
// filled key by key and every read goes through PyDict_Next for the rest of
// the process.
enum class Layout { unchecked, usable, unusable };
Layout g_layout = Layout::unchecked;

// Whether a dict starts being tracked by the garbage collector when `v` is
// inserted into it under a str key: the test dict insertion makes.
inline bool may_be_tracked(PyObject* v) noexcept {
  PyTypeObject* type = Py_TYPE(v);
  if (!PyType_IS_GC(type) || (type->tp_is_gc && !type->tp_is_gc(v))) return false;
  // A tuple untracks itself once it holds nothing tracked; the dict follows.
  return type != &PyTuple_Type || PyObject_GC_IsTracked(v);
}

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
  Py_ssize_t usable = (Py_ssize_t{2} << log2_size) / 3;  // entries the table has room for
  return keys->dk_usable >= 0 && keys->dk_usable + n <= usable;
}

// Writes values[i] over the i-th entry's value and starts tracking the dict
// where inserting the values one by one would have: at the first value that
// may be tracked (the keys, str, never are). The entries hold the template's
// None, which is immortal (its count is not kept), so it is written over
// without being dropped: dropping it would do nothing. The dict is new and
// nobody else has seen it, so no version tag or watcher has to learn of the
// writes.
void fill(PyObject* dict, UnicodeEntry* entries, PyObject* const* values, int n) noexcept {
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

// Copies `tmpl` (keys[i] -> None, made by insertion, untracked) and checks
// that the copy is where the mirrored layout says: its own dense table of str
// keys, each key in its place with None beside it. Then writes a value of
// its own into each entry and reads them back through the dict's lookup and
// its iteration. 1: the layout holds; 0: it does not; -1: an error is set.
int check_layout(PyObject* tmpl, PyObject* const* keys, int n) noexcept {
  if (!_Py_IsImmortal(Py_None) || PyObject_GC_IsTracked(tmpl)) return 0;
  Ref copy = Ref::steal(PyDict_Copy(tmpl));
  if (!copy) return -1;
  DictKeys* head = keys_of(copy.borrow());
  if (head == keys_of(tmpl) || !head_fits(copy.borrow(), head, n) ||
      PyObject_GC_IsTracked(copy.borrow()))
    return 0;
  UnicodeEntry* entries = unicode_entries(head);
  for (int i = 0; i < n; ++i) {
    if (entries[i].me_key != keys[i] || entries[i].me_value != Py_None) return 0;
  }
  // Each key's value becomes the next key: distinct from None and from the
  // key beside it. All are interned str, so the dict stays untracked.
  PyObject* values[KeySet::kMaxKeys] = {};
  for (int i = 0; i < n; ++i) values[i] = keys[(i + 1) % n];
  fill(copy.borrow(), entries, values, n);
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  for (int i = 0; i < n; ++i) {
    PyObject* looked_up = PyDict_GetItemWithError(copy.borrow(), keys[i]);
    if (!looked_up && PyErr_Occurred()) return -1;
    if (looked_up != values[i]) return 0;
    if (!PyDict_Next(copy.borrow(), &pos, &key, &value) || key != keys[i] || value != values[i])
      return 0;
  }
  if (PyDict_Next(copy.borrow(), &pos, &key, &value)) return 0;
  return 1;
}

// Where a key pointer falls in a KeySet's slots. Objects are 16-byte aligned.
inline unsigned slot_of(PyObject* key) noexcept {
  auto bits = reinterpret_cast<std::uintptr_t>(key);
  return static_cast<unsigned>((bits >> 4) ^ (bits >> 10)) & 63u;
}

}  // namespace

void KeySet::resolve() noexcept {
  slotted_ = true;
  for (int i = 0; i < n_; ++i) {
    keys_[i] = N.*names_[i];
    std::int8_t& slot = slot_[slot_of(keys_[i])];
    if (slot) slotted_ = false;  // two keys share a slot: compared one by one
    slot = static_cast<std::int8_t>(i + 1);
  }
  ready_ = true;
}

inline int KeySet::index_of(PyObject* key) const noexcept {
  if (slotted_) {
    int i = slot_[slot_of(key)] - 1;
    return i >= 0 && keys_[i] == key ? i : -1;
  }
  for (int i = 0; i < n_; ++i) {
    if (keys_[i] == key) return i;
  }
  return -1;
}

bool KeySet::read_interned(PyObject* dict, PyObject** found) noexcept {
  if (!ready_) resolve();
  // The entries of a combined table of str keys are walked directly once the
  // layout has been found to be the interpreter's; any other table through
  // PyDict_Next.
  if (g_layout == Layout::usable && !as_dict(dict)->ma_values) {
    DictKeys* head = keys_of(dict);
    if (head->dk_kind == kKeysUnicode) {
      // Stores through `out` cannot change the set, so its keys and slots
      // need not be read anew after each one.
      PyObject** __restrict out = found;
      const UnicodeEntry* entry = unicode_entries(head);
      for (const UnicodeEntry* end = entry + head->dk_nentries; entry != end; ++entry) {
        PyObject* value = entry->me_value;
        if (!value) continue;  // deleted; the table is not compacted until it grows
        PyObject* key = entry->me_key;
        if (!PyUnicode_CheckExact(key) || !PyUnicode_CHECK_INTERNED(key)) return false;
        int i = index_of(key);
        if (i >= 0) out[i] = value;
      }
      return true;
    }
  }
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key) || !PyUnicode_CHECK_INTERNED(key)) return false;
    int i = index_of(key);
    if (i >= 0) found[i] = value;
  }
  return true;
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

int DictShape::make_template() noexcept {
  // Filled as build_by_insertion fills a dict, so that its table (of str
  // keys, sized as insertion grows it) is the one such a dict has.
  // (_PyDict_NewPresized would make a table for keys of any type, which a
  // copy would keep.)
  PyObject* nones[KeySet::kMaxKeys];
  for (PyObject*& none : nones) none = Py_None;
  Ref tmpl = build_by_insertion(nones);
  if (!tmpl) return -1;
  int fits = check_layout(tmpl.borrow(), keys_.keys(), size());
  if (fits < 0) return -1;
  if (fits == 0) {
    g_layout = Layout::unusable;
    return 0;
  }
  g_layout = Layout::usable;
  // The interpreter keeps freed tables of the smallest size for reuse, and
  // takes a new small dict's table from there; a copy's table is always
  // newly allocated. Small dicts made by copying would thus leave the
  // freed tables piling up in that reserve (by some 9 KiB), where dicts
  // made by insertion take theirs back: those are made by insertion.
  small_table_ = keys_of(tmpl.borrow())->dk_log2_size <= kSmallestLog2Size;
  template_ = tmpl.release();
  return 1;
}

Ref DictShape::build(PyObject* const* values) noexcept {
  if (g_layout == Layout::unusable) return build_by_insertion(values);
  if (!template_) {
    int made = make_template();
    if (made < 0) return nullptr;
    if (made == 0) return build_by_insertion(values);
  }
  if (small_table_) return build_by_insertion(values);
  // For an exact dict with a combined, dense table, PyDict_Copy copies the
  // keys table whole (keys, order, size) and starts the copy untracked, as
  // the template is.
  Ref dict = Ref::steal(PyDict_Copy(template_));
  if (!dict) return nullptr;
  DictKeys* head = keys_of(dict.borrow());
  if (as_dict(dict.borrow())->ma_values || head == keys_of(template_) ||
      head->dk_kind != kKeysUnicode || head->dk_nentries != size()) {
    // Not the copy the template was checked with: this copy (holding None
    // only) is dropped, and no template is relied on again.
    g_layout = Layout::unusable;
    return build_by_insertion(values);
  }
  fill(dict.borrow(), unicode_entries(head), values, size());
  return dict;
}

}  // namespace zorvan
