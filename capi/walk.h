// The two ways the module walks a container that Python code can reach.
//
// Any call made for an item (a __len__, an __eq__, a callback) can run code
// that changes the container, or finds it through gc.get_referrers and
// empties it. So a walk either re-reads the container's size before every
// step, exactly as the interpreter's own list iterator does (walk_live), or
// goes over a tuple, which nobody can change (walk_snapshot). No other loop
// over such a container is written by index: grep for these two names to
// see every one.
#pragma once
#include "capi/ref.h"

namespace zorvan {

// `for i, item in enumerate(iterable): visit(i, item)`. An exact list is
// walked by position with its size read anew at each step (what its
// iterator does, without making one); anything else through the iterator
// protocol. `visit` returns 0 to go on, 1 to stop, -1 on error (exception
// set). Returns 1 when stopped by `visit`, 0 at the end, -1 on error.
template <class Visit>
int walk_live(PyObject* iterable, Visit&& visit) noexcept {
  if (PyList_CheckExact(iterable)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(iterable); ++i) {
      Ref item = Ref::newref(PyList_GET_ITEM(iterable, i));
      const int rc = visit(i, item.borrow());
      if (rc != 0) return rc;
    }
    return 0;
  }
  Ref it = Ref::steal(PyObject_GetIter(iterable));
  if (!it) return -1;
  for (Py_ssize_t i = 0;; ++i) {
    Ref item = Ref::steal(PyIter_Next(it.borrow()));
    if (!item) return PyErr_Occurred() ? -1 : 0;
    const int rc = visit(i, item.borrow());
    if (rc != 0) return rc;
  }
}

// The same over a tuple: its items cannot change while `visit` runs.
template <class Visit>
int walk_snapshot(PyObject* tuple, Visit&& visit) noexcept {
  const Py_ssize_t n = PyTuple_GET_SIZE(tuple);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::newref(PyTuple_GET_ITEM(tuple, i));
    const int rc = visit(i, item.borrow());
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace zorvan
