// Implementation of the shared object operations.
#include "outside/pyops.h"

#include "outside/names.h"

namespace zorvan {

Ref getattr_or(PyObject* obj, PyObject* name, PyObject* dflt) noexcept {
  PyObject* result = nullptr;
  int found = _PyObject_LookupAttr(obj, name, &result);
  if (found < 0) return nullptr;
  if (found == 0) return Ref::newref(dflt);
  return Ref::steal(result);
}

int hasattr(PyObject* obj, PyObject* name) noexcept {
  PyObject* result = nullptr;
  int found = _PyObject_LookupAttr(obj, name, &result);
  Py_XDECREF(result);
  return found;
}

Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args) noexcept {
  PyObject* stack[8];
  size_t n = 0;
  stack[n++] = obj;
  for (PyObject* a : args) stack[n++] = a;
  return Ref::steal(
      PyObject_VectorcallMethod(name, stack, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

Ref call(PyObject* callable, std::initializer_list<PyObject*> args) noexcept {
  PyObject* stack[9];
  size_t n = 1;
  for (PyObject* a : args) stack[n++] = a;
  return Ref::steal(PyObject_Vectorcall(callable, stack + 1,
                                        (n - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

Ref call_with_kwargs_copy(PyObject* callable, PyObject* kwargs) noexcept {
  Ref copy = Ref::steal(PyDict_Copy(kwargs));
  if (!copy) return nullptr;
  Ref empty = Ref::steal(PyTuple_New(0));
  if (!empty) return nullptr;
  return Ref::steal(PyObject_Call(callable, empty.borrow(), copy.borrow()));
}

Ref format_value(PyObject* value) noexcept {
  if (PyUnicode_CheckExact(value)) return Ref::newref(value);
  return Ref::steal(PyObject_Format(value, nullptr));
}

Ref concat(std::initializer_list<PyObject*> parts) noexcept {
  return Ref::steal(
      _PyUnicode_JoinArray(N.empty, const_cast<PyObject**>(parts.begin()), parts.size()));
}

int check_list_or_none(PyObject* value) noexcept {
  if (value == Py_None || PyList_CheckExact(value)) return 0;
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "list", Py_TYPE(value)->tp_name);
  return -1;
}

namespace {
// type(obj).name bound to obj, the lookup the interpreter makes for special
// methods; null without an exception when the type has no such attribute.
Ref lookup_special(PyObject* obj, PyObject* name) noexcept {
  PyObject* attr = _PyType_Lookup(Py_TYPE(obj), name);
  if (!attr) return nullptr;
  descrgetfunc get = Py_TYPE(attr)->tp_descr_get;
  if (!get) return Ref::newref(attr);
  return Ref::steal(get(attr, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
}

int refuse_manager(PyObject* manager, const char* missing) noexcept {
  if (PyErr_Occurred()) return -1;
  PyErr_Format(PyExc_TypeError,
               "'%.200s' object does not support the context manager protocol%s",
               Py_TYPE(manager)->tp_name, missing);
  return -1;
}
}  // namespace

int WithBlock::enter(PyObject* manager) noexcept {
  Ref enter_fn = lookup_special(manager, N.dunder_enter);
  if (!enter_fn) return refuse_manager(manager, "");
  Ref exit_fn = lookup_special(manager, N.dunder_exit);
  if (!exit_fn) return refuse_manager(manager, " (missed __exit__ method)");
  Ref entered = call(enter_fn.borrow(), {});
  if (!entered) return -1;
  exit_ = std::move(exit_fn);
  return 0;
}

int WithBlock::exit(bool ok) noexcept {
  Ref exit_fn = std::move(exit_);
  if (!exit_fn) return ok ? 0 : -1;
  if (ok) {
    Ref r = call(exit_fn.borrow(), {Py_None, Py_None, Py_None});
    return r ? 0 : -1;
  }
  // The body's exception is being handled while __exit__ runs, as in a with
  // statement: it becomes the context of anything __exit__ raises.
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  Ref tb = Ref::steal(PyException_GetTraceback(exc.borrow()));
  Ref saved = Ref::steal(PyErr_GetHandledException());
  PyErr_SetHandledException(exc.borrow());
  Ref r = call(exit_fn.borrow(), {reinterpret_cast<PyObject*>(Py_TYPE(exc.borrow())),
                                  exc.borrow(), tb ? tb.borrow() : Py_None});
  PyErr_SetHandledException(saved.borrow());
  if (!r) return -1;
  int suppress = PyObject_IsTrue(r.borrow());
  if (suppress < 0) return -1;
  if (suppress) return 0;
  PyErr_SetRaisedException(exc.release());
  return -1;
}

WithBlock::~WithBlock() {
  // A block left without exit() (never on purpose) still releases the
  // manager, keeping whatever exception is pending.
  if (exit_) {
    PyObject* pending = PyErr_GetRaisedException();
    Ref r = call(exit_.borrow(), {Py_None, Py_None, Py_None});
    if (!r) PyErr_WriteUnraisable(nullptr);
    PyErr_SetRaisedException(pending);
  }
}

}  // namespace zorvan
