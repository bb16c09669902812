// Module globals looked up at each use: the module dictionary, then builtins.
#pragma once
#include "outside/ref.h"

namespace zorvan {

// The frame hands over the executed module's dictionary and the builtins
// dictionary once; both are kept for the life of the process.
void set_global_namespaces(PyObject* module_dict, PyObject* builtins_dict) noexcept;
PyObject* module_dict() noexcept;  // borrowed; lives as long as the process

// The value bound to `name` now, or NameError "name '%U' is not defined".
Ref global(PyObject* name) noexcept;

// getattr(obj, name). For a plain module (np, time) the answer is
// remembered until that module's namespace changes.
Ref module_attr(PyObject* obj, PyObject* name) noexcept;

}  // namespace zorvan
