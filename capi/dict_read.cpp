// One walk over a dictionary's items in place of a lookup per key.
#include "capi/dict_read.h"

namespace zorvan {

int find_equal_name(PyObject* key, PyObject* const* names, int n) noexcept {
  const Py_hash_t hash = PyObject_Hash(key);
  for (int j = 0; j < n; ++j) {
    if (hash == PyObject_Hash(names[j]) && PyUnicode_Compare(key, names[j]) == 0) return j;
  }
  return -1;
}

}  // namespace zorvan
