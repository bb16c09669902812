// Attribute reads, calls and the protocols every layer uses, over the public C API.
#pragma once
#include "capi/ref.h"

#include <initializer_list>

namespace zorvan {

// obj.name
inline Ref getattr(PyObject* obj, PyObject* name) noexcept {
  return Ref::steal(PyObject_GetAttr(obj, name));
}

// getattr(obj, name, dflt): only AttributeError yields the default.
Ref getattr_or(PyObject* obj, PyObject* name, PyObject* dflt) noexcept;

// hasattr(obj, name): 1, 0, or -1 when the lookup raised anything but
// AttributeError.
int hasattr(PyObject* obj, PyObject* name) noexcept;

// obj.name = value. -1 with an exception set.
inline int setattr(PyObject* obj, PyObject* name, PyObject* value) noexcept {
  return PyObject_SetAttr(obj, name, value);
}

// obj.name(*args), looked up on the object at this moment.
Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args) noexcept;

// obj.name(*args, **dict(zip(kwnames, kwvalues))), looked up on the object
// at this moment; `args` holds the positional arguments, then the keyword
// values.
Ref call_method_kw(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args,
                   PyObject* kwnames) noexcept;

// callable(*args)
Ref call(PyObject* callable, std::initializer_list<PyObject*> args) noexcept;

// callable(*args, **dict(zip(kwnames, kwvalues))), as call_method_kw.
Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args,
            PyObject* kwnames) noexcept;

// callable(**kwargs) with a copy of the dictionary, so the callee can neither
// see nor change the caller's own.
Ref call_with_kwargs_copy(PyObject* callable, PyObject* kwargs) noexcept;

// iter(value) for `a, b = value`: an object that cannot be iterated at all
// is refused as the interpreter's unpacking refuses it ("cannot unpack
// non-iterable X object").
Ref iter_for_unpack(PyObject* value) noexcept;

// Sets TypeError "Expected list, got <type>" unless `value` is exactly a list
// or None. Returns -1 on failure.
int check_list_or_none(PyObject* value) noexcept;

// Raises `exc`, an exception instance, as `raise exc` does: the exception
// being handled becomes its context. Returns nullptr.
PyObject* raise_instance(Ref exc) noexcept;

// Makes `exc` the exception being handled for the scope's lifetime, as an
// except clause does, so that anything raised meanwhile gets it as context,
// and puts back what was there before.
class HandlingScope {
 public:
  explicit HandlingScope(PyObject* exc) noexcept;
  HandlingScope(const HandlingScope&) = delete;
  HandlingScope& operator=(const HandlingScope&) = delete;
  ~HandlingScope();

 private:
  Ref restore_;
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
  Ref call_exit(PyObject* type, PyObject* value, PyObject* tb) noexcept;
  Ref manager_;
  Ref exit_;                   // __exit__ as it is called
  bool exit_unbound_ = false;  // then called with the manager first
};

}  // namespace zorvan
