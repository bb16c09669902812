// NumPy and clock calls, each reading its module global at the moment of use.
#include "outside/numpy_ops.h"

#include "capi/calls.h"
#include "capi/globals.h"
#include "capi/names.h"

namespace zorvan {

// These helpers fetch attributes of the np and time globals, and those that make a call return
// null before it if a lookup fails.
Ref np_float32() noexcept {
  static Memo memo;
  return global_attr(N.np, N.float32, memo);
}

Ref np_concatenate_callee() noexcept {
  static Memo memo;
  return global_attr(N.np, N.concatenate, memo);
}

Ref np_concatenate(PyObject* pieces) noexcept {
  Ref concatenate = np_concatenate_callee();
  if (!concatenate) return nullptr;
  return call(concatenate.borrow(), {pieces});
}

Ref np_zeros_float32() noexcept {
  Ref np = global(N.np);
  if (!np) return nullptr;
  Ref zeros = getattr(np.borrow(), N.zeros);
  if (!zeros) return nullptr;
  np.reset();
  // `np` is read again for its float32, as np.zeros(0, dtype=np.float32)
  // reads it.
  Ref f32 = np_float32();
  if (!f32) return nullptr;
  return call_kw(zeros.borrow(), {N.int_0, f32.borrow()}, N.kw_dtype);
}

// N.time serves twice, as the global's name and as the attribute's.
Ref time_time() noexcept {
  static Memo memo;
  Ref fn = global_attr(N.time, N.time, memo);
  if (!fn) return nullptr;
  return call(fn.borrow(), {});
}

}  // namespace zorvan
