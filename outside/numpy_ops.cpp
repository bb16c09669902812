// NumPy and clock calls, each reading its module global at the moment of use.
#include "outside/numpy_ops.h"

#include "outside/globals.h"
#include "outside/names.h"
#include "outside/pyops.h"

namespace zorvan {

Ref np_float32() noexcept {
  static Memo memo;
  return global_attr(N.np, N.float32, memo);
}

Ref np_concatenate(PyObject* pieces) noexcept {
  static Memo memo;
  Ref concatenate = global_attr(N.np, N.concatenate, memo);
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
  static Memo memo;
  Ref fn = global_attr(N.time, N.time, memo);
  if (!fn) return nullptr;
  return call(fn.borrow(), {});
}

namespace {

// A type whose behaviour is fixed for good: built in (not made by a class
// statement) and closed to attribute assignment.
bool fixed_type(PyTypeObject* type) noexcept {
  return !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) &&
         PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE);
}

// The last dtype compared and its answer. Every transcription compares the
// audio's dtype with float32, and an array of a built-in dtype hands out one
// dtype object for it. When both sides are of fixed built-in types (NumPy's
// dtype classes and scalar types are), the comparison is fixed C code over
// objects that do not change, so the same two objects give the same answer:
// it is remembered, with the objects held so that their addresses stay
// theirs.
struct DtypeMemo {
  PyObject* dtype = nullptr;
  PyObject* scalar_type = nullptr;
  bool differs = false;
};
DtypeMemo g_dtype_memo;

}  // namespace

int dtype_differs(PyObject* dtype, PyObject* scalar_type) noexcept {
  if (dtype == g_dtype_memo.dtype && scalar_type == g_dtype_memo.scalar_type)
    return g_dtype_memo.differs;
  Ref result = Ref::steal(PyObject_RichCompare(dtype, scalar_type, Py_NE));
  if (!result) return -1;
  int differs = PyObject_IsTrue(result.borrow());
  if (differs < 0) return -1;
  const bool fixed = fixed_type(Py_TYPE(dtype)) && PyType_Check(scalar_type) &&
                     Py_IS_TYPE(scalar_type, &PyType_Type) &&
                     fixed_type(reinterpret_cast<PyTypeObject*>(scalar_type)) &&
                     PyBool_Check(result.borrow());
  if (fixed) {
    DtypeMemo old = g_dtype_memo;
    g_dtype_memo = {Py_NewRef(dtype), Py_NewRef(scalar_type), differs != 0};
    Py_XDECREF(old.dtype);
    Py_XDECREF(old.scalar_type);
  }
  return differs;
}

}  // namespace zorvan
