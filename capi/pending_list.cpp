// Collected items and the list made of them.
#include "capi/pending_list.h"

#include <cstring>

namespace zorvan {

PendingList::~PendingList() {
  // Released last to first; the buffer goes after them.
  while (n_) Py_DECREF(items_[--n_]);
  if (items_ != inline_) PyMem_Free(items_);
}

int PendingList::grow() noexcept {
  const size_t cap = cap_ * 2;
  auto** grown = static_cast<PyObject**>(PyMem_Malloc(cap * sizeof(PyObject*)));
  if (!grown) {
    PyErr_NoMemory();
    return -1;
  }
  std::memcpy(grown, items_, n_ * sizeof(PyObject*));
  if (items_ != inline_) PyMem_Free(items_);
  items_ = grown;
  cap_ = cap;
  return 0;
}

Ref PendingList::make() noexcept {
  Ref list = Ref::steal(PyList_New(size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < n_; ++i) PyList_SET_ITEM(list.borrow(), static_cast<Py_ssize_t>(i), items_[i]);
  n_ = 0;
  return list;
}

}  // namespace zorvan
