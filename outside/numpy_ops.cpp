// NumPy and clock calls, each reading its module global at the moment of use.
#include "outside/numpy_ops.h"

#include "outside/globals.h"
#include "outside/names.h"
#include "outside/pyops.h"

namespace zorvan {

Ref np_float32() noexcept {
  Ref np = global(N.np);
  if (!np) return nullptr;
  return module_attr(np.borrow(), N.float32);
}

Ref np_concatenate(PyObject* pieces) noexcept {
  Ref np = global(N.np);
  if (!np) return nullptr;
  Ref concatenate = module_attr(np.borrow(), N.concatenate);
  if (!concatenate) return nullptr;
  return call(concatenate.borrow(), {pieces});
}

Ref np_zeros_float32() noexcept {
  Ref np = global(N.np);
  if (!np) return nullptr;
  Ref zeros = module_attr(np.borrow(), N.zeros);
  if (!zeros) return nullptr;
  Ref f32 = module_attr(np.borrow(), N.float32);
  if (!f32) return nullptr;
  PyObject* stack[3] = {nullptr, N.int_0, f32.borrow()};
  return call_kw(zeros.borrow(), stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, N.kw_dtype);
}

Ref time_time() noexcept {
  Ref time_mod = global(N.time);
  if (!time_mod) return nullptr;
  Ref fn = module_attr(time_mod.borrow(), N.time);
  if (!fn) return nullptr;
  return call(fn.borrow(), {});
}

}  // namespace zorvan
