// Reading several keys of a dictionary in one walk over its items.
#pragma once
#include "capi/ref.h"

namespace zorvan {

// The position of the name equal to `key` (an exact str that is none of
// them by identity), or -1. Equal strings have equal lengths: only a name of
// the key's length has its characters compared.
inline int find_equal_name(PyObject* key, PyObject* const* names, int n) noexcept {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(key);
  for (int j = 0; j < n; ++j) {
    if (PyUnicode_GET_LENGTH(names[j]) == length && PyUnicode_Compare(key, names[j]) == 0)
      return j;
  }
  return -1;
}

// Several keys of an exact dict read in one walk over its items instead of
// a lookup each. Only for a dict whose keys are all exact str: then every
// lookup of one of our (str) names compares str with str, runs no code and
// finds the entry whose key equals the name, which is what matching the
// walked keys by equality finds. Fills out[j] with the value of names[j]
// (a reference of its own; empty where absent). False, with nothing kept,
// when the dict is not such a dict.
template <int N>
bool read_all(PyObject* dict, PyObject* const* names, Ref* out) noexcept;

// The same, the values borrowed from the dict (null where absent): good only
// until code runs that could change the dict, so for a reader that hands
// them on before it calls anything that may run code.
template <int N>
inline bool read_all_borrowed(PyObject* dict, PyObject* const* names, PyObject** out) noexcept {
  for (int j = 0; j < N; ++j) out[j] = nullptr;
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  int hint = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
    // Keys are mostly our own interned names, and mostly in the order the
    // names are given: the name after the last one found is tried first,
    // then the others by identity, and equality only for a key that is none
    // of them.
    int found = hint < N && key == names[hint] ? hint : -1;
    for (int j = 0; j < N && found < 0; ++j) {
      if (key == names[j]) found = j;
    }
    if (found < 0) found = find_equal_name(key, names, N);
    if (found >= 0) {
      out[found] = value;
      hint = found + 1;
    }
  }
  return true;
}

template <int N>
inline bool read_all(PyObject* dict, PyObject* const* names, Ref* out) noexcept {
  PyObject* found[N];
  if (!read_all_borrowed<N>(dict, names, found)) return false;
  for (int j = 0; j < N; ++j) out[j] = Ref::newref(found[j]);
  return true;
}

}  // namespace zorvan
