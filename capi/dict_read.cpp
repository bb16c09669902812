// One walk over a dictionary's items in place of a lookup per key.
#include "capi/dict_read.h"

namespace zorvan {

bool read_all(PyObject* dict, PyObject* const* names, int n, Ref* out) noexcept {
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  int hint = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) {
      for (int j = 0; j < n; ++j) out[j].reset();
      return false;
    }
    // Keys are mostly our own interned names, and mostly in the order the
    // names are given: the name after the last one found is tried first,
    // then the others by identity, and equality only for a key that is none
    // of them.
    int found = hint < n && key == names[hint] ? hint : -1;
    for (int j = 0; j < n && found < 0; ++j) {
      if (key == names[j]) found = j;
    }
    if (found < 0) {
      const Py_hash_t hash = PyObject_Hash(key);
      for (int j = 0; j < n && found < 0; ++j) {
        if (hash == PyObject_Hash(names[j]) && PyUnicode_Compare(key, names[j]) == 0) found = j;
      }
    }
    if (found >= 0) {
      out[found] = Ref::newref(value);
      hint = found + 1;
    }
  }
  return true;
}

}  // namespace zorvan
