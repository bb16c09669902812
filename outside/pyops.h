// Small wrappers over the C API that every layer uses: attribute reads,
// method calls, text conversion, the with-statement protocol.
#pragma once
#include "outside/instance_attrs.h"
#include "outside/ref.h"

#include <initializer_list>

namespace zorvan {

inline Ref getattr(PyObject* obj, PyObject* name) noexcept {
  if (PyObject* v = inline_attr(obj, name)) return Ref::newref(v);
  return Ref::steal(PyObject_GetAttr(obj, name));
}

// getattr(obj, name, dflt): only AttributeError yields the default.
Ref getattr_or(PyObject* obj, PyObject* name, PyObject* dflt) noexcept;

// hasattr(obj, name): 1, 0, or -1 when the lookup raised anything but
// AttributeError.
int hasattr(PyObject* obj, PyObject* name) noexcept;

inline int setattr(PyObject* obj, PyObject* name, PyObject* value) noexcept {
  if (replace_inline_attr(obj, name, value)) return 0;
  return PyObject_SetAttr(obj, name, value);
}

// obj.name(*args), looked up on the object at this moment.
Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args) noexcept;

// PyObject_VectorcallMethod: args[0] is the object, looked up at this moment.
inline Ref vectorcall_method(PyObject* name, PyObject* const* args, size_t nargsf,
                             PyObject* kwnames) noexcept {
  bool handled;
  PyObject* r = call_plain_method(name, args, nargsf, kwnames, handled);
  if (handled) return Ref::steal(r);
  return Ref::steal(PyObject_VectorcallMethod(name, args, nargsf, kwnames));
}

// callable(*args)
Ref call(PyObject* callable, std::initializer_list<PyObject*> args) noexcept;

// callable(*args[:nargs], **dict(zip(kwnames, args[nargs:])))
inline Ref call_kw(PyObject* callable, PyObject* const* args, size_t nargs,
                   PyObject* kwnames) noexcept {
  return Ref::steal(PyObject_Vectorcall(callable, args, nargs, kwnames));
}

// callable(**kwargs) with a copy of the dictionary, so the callee can neither
// see nor change the caller's own.
Ref call_with_kwargs_copy(PyObject* callable, PyObject* kwargs) noexcept;

// Text of a value as an f-string replacement field with no format spec
// gives it.
Ref format_value(PyObject* value) noexcept;

// Concatenation of already-built texts.
Ref concat(std::initializer_list<PyObject*> parts) noexcept;

// iter(value) for `a, b = value`: an object that cannot be iterated at all
// is refused as the interpreter's unpacking refuses it ("cannot unpack
// non-iterable X object").
Ref iter_for_unpack(PyObject* value) noexcept;

// A new list of the n items, whose references it takes over: the list
// PyList_New(n) filled with them is, of n slots allocated as it allocates
// them. Null with an error set, the references left with the caller.
Ref list_of(PyObject* const* items, Py_ssize_t n) noexcept;

// Sets TypeError "Expected list, got <type>" unless `value` is exactly a list
// or None. Returns -1 on failure.
int check_list_or_none(PyObject* value) noexcept;

// Makes `exc` the exception being handled for the scope's lifetime, as an
// except clause does, so that anything raised meanwhile gets it as context.
// What is saved and restored is the current entry of the exception stack,
// not the topmost one that is set (PyErr_GetHandledException): called from a
// generator inside someone's except clause, writing that back would leave
// the caller's exception in the generator's own state.
class HandlingScope {
 public:
  explicit HandlingScope(PyObject* exc) noexcept
      : saved_(Ref::newref(PyThreadState_Get()->exc_info->exc_value)) {
    PyErr_SetHandledException(exc);
  }
  HandlingScope(const HandlingScope&) = delete;
  HandlingScope& operator=(const HandlingScope&) = delete;
  ~HandlingScope() { PyErr_SetHandledException(saved_.borrow()); }

 private:
  Ref saved_;
};

// The with-statement protocol on a context manager: __enter__ and __exit__
// are looked up on its type, in that order, as the interpreter does.
class WithBlock {
 public:
  WithBlock() noexcept = default;
  WithBlock(const WithBlock&) = delete;
  WithBlock& operator=(const WithBlock&) = delete;
  // Runs __enter__. -1 with an exception set when entering failed.
  int enter(PyObject* manager) noexcept;
  // Leaves the block. `ok` tells whether the body finished normally; when it
  // did not, the pending exception is handed to __exit__, and stays set
  // unless __exit__ returned true (then 0 is returned: suppressed). Returns
  // -1 whenever an exception is set on return.
  int exit(bool ok) noexcept;
  ~WithBlock();

 private:
  // exit_ is either bound already, or (when it is a method descriptor, such
  // as a lock's) called with the manager in front: what binding would do,
  // without making the bound method. When `direct_` is set it is a built-in
  // method that no lookup can ever answer differently, and its C function is
  // called as the descriptor's own call would call it.
  Ref call_exit(PyObject* type, PyObject* value, PyObject* tb) noexcept;
  Ref exit_;
  Ref manager_;
  bool direct_ = false;
};

}  // namespace zorvan
