// An engine's own state, read and written where the instance keeps it.
#pragma once
#include "outside/ref.h"

namespace zorvan {

// The value of attribute `name` of `obj` (borrowed), when `obj` is a plain
// instance that keeps the attribute inline and its class holds nothing of
// that name: exactly what the generic attribute slot would find there. Null
// otherwise, without an exception; the caller then takes the generic path.
PyObject* inline_attr(PyObject* obj, PyObject* name) noexcept;

// Replaces the value of such an attribute, which must be set already, as the
// generic slot would. False when the shortcut does not apply (nothing done).
bool replace_inline_attr(PyObject* obj, PyObject* name, PyObject* value) noexcept;

// obj.name(*args) without the bound method, when `obj` is a plain instance
// that holds nothing under `name` and its class holds a function there (or a
// staticmethod): what the interpreter's own method call does, with the class
// lookup remembered. `args[0]` is obj; the arguments follow, then the
// keyword values. Null with *handled false when the shortcut does not apply.
PyObject* call_plain_method(PyObject* name, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames, bool& handled) noexcept;

}  // namespace zorvan
