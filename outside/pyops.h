// Small wrappers over the C API that every layer uses: attribute reads,
// method calls, text conversion, the with-statement protocol.
#pragma once
#include "outside/ref.h"

#include <initializer_list>

namespace zorvan {

inline Ref getattr(PyObject* obj, PyObject* name) noexcept {
  return Ref::steal(PyObject_GetAttr(obj, name));
}

// getattr(obj, name, dflt): only AttributeError yields the default.
Ref getattr_or(PyObject* obj, PyObject* name, PyObject* dflt) noexcept;

// hasattr(obj, name): 1, 0, or -1 when the lookup raised anything but
// AttributeError.
int hasattr(PyObject* obj, PyObject* name) noexcept;

inline int setattr(PyObject* obj, PyObject* name, PyObject* value) noexcept {
  return PyObject_SetAttr(obj, name, value);
}

// obj.name(*args), looked up on the object at this moment.
Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args) noexcept;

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

// Text of a value as an f-string replacement field without a format
// specification gives it.
Ref format_value(PyObject* value) noexcept;

// Concatenation of already-built texts.
Ref concat(std::initializer_list<PyObject*> parts) noexcept;

// Sets TypeError "Expected list, got <type>" unless `value` is exactly a list
// or None. Returns -1 on failure.
int check_list_or_none(PyObject* value) noexcept;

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
  Ref exit_;
};

}  // namespace zorvan
