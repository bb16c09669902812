// Module globals looked up at each use: the module dictionary, then builtins.
#pragma once
#include "outside/ref.h"

#include <cstdint>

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

// One call site's memo of an answer above: good until any watched namespace
// changes (which the memo notices by a count, at the cost of a comparison).
// Static storage; the value is borrowed from the namespace that holds it.
struct Memo {
  std::uint64_t generation = 0;
  PyObject* value = nullptr;
};
Ref global(PyObject* name, Memo& memo) noexcept;
// getattr(<global global_name>, name), as global() then module_attr() give it.
Ref global_attr(PyObject* global_name, PyObject* name, Memo& memo) noexcept;

}  // namespace zorvan
