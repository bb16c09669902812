// NumPy and clock calls, each reading its module global at the moment of use.
#include "outside/numpy_ops.h"

#include "outside/globals.h"
#include "outside/names.h"
#include "outside/pyops.h"

namespace zorvan {

Ref np_float32() noexcept {
  Ref np = global(N.np);
  if (!np) return nullptr;
  return getattr(np.borrow(), N.float32);
}

Ref np_concatenate(PyObject* pieces) noexcept {
  Ref np = global(N.np);
  if (!np) return nullptr;
  return call_method(np.borrow(), N.concatenate, {pieces});
}

Ref np_zeros_float32() noexcept {
  Ref np = global(N.np);
  if (!np) return nullptr;
  Ref zeros = getattr(np.borrow(), N.zeros);
  if (!zeros) return nullptr;
  Ref f32 = getattr(np.borrow(), N.float32);
  if (!f32) return nullptr;
  PyObject* stack[3] = {nullptr, N.int_0, f32.borrow()};
  return call_kw(zeros.borrow(), stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, N.kw_dtype);
}

Ref time_time() noexcept {
  Ref time_mod = global(N.time);
  if (!time_mod) return nullptr;
  return call_method(time_mod.borrow(), N.time, {});
}

}  // namespace zorvan
