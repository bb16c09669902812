// The items of a list that is made only once they all exist.
#pragma once
#include "capi/ref.h"

#include <cstddef>

namespace zorvan {

// Collects owned items, then makes the list at its full length and fills it
// by position in one go. Code that runs while the items are made (a `get`,
// a __bool__) can never meet a list with empty slots, because there is no
// list yet. What is collected and not handed on is released with it.
class PendingList {
 public:
  PendingList() noexcept = default;
  PendingList(const PendingList&) = delete;
  PendingList& operator=(const PendingList&) = delete;
  ~PendingList();

  // Takes over `item` (not null). -1 with an exception set when memory ran out.
  int push(Ref item) noexcept {
    if (n_ == cap_ && grow() < 0) return -1;
    items_[n_++] = item.release();
    return 0;
  }
  Py_ssize_t size() const noexcept { return static_cast<Py_ssize_t>(n_); }
  // The list of what was collected, in order; this is empty afterwards.
  Ref make() noexcept;

 private:
  static constexpr size_t kInline = 16;
  int grow() noexcept;
  PyObject* inline_[kInline];
  PyObject** items_ = inline_;
  size_t n_ = 0;
  size_t cap_ = kInline;
};

}  // namespace zorvan
