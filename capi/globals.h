// Module globals looked up at each use: the module dictionary, then builtins.
#pragma once
#include "capi/ref.h"

#include <cstdint>

namespace zorvan {

// The frame hands over the executed module's dictionary and the builtins
// dictionary once; both are kept for the life of the process.
void set_global_namespaces(PyObject* module_dict, PyObject* builtins_dict) noexcept;
PyObject* module_dict() noexcept;  // borrowed; lives as long as the process

// The value bound to `name` now, or NameError "name '%U' is not defined".
Ref global(PyObject* name) noexcept;

// One call site's memo of a global, or of an attribute of a module held in
// a global. It holds references of its own, and only while every namespace
// its answer rests on is unchanged since it was taken (see globals.cpp).
// Static storage, one per call site; linked into the list of all memos when
// first filled.
struct Memo {
  std::uint64_t generation = 0;
  PyObject* owner = nullptr;  // strong; the module the attribute came from
  PyObject* value = nullptr;  // strong
  Memo* next = nullptr;
  bool linked = false;
};
// global(name), answered from `memo` while it stands.
Ref global(PyObject* name, Memo& memo) noexcept;
// getattr(<global global_name>, name), answered from `memo` while it stands.
Ref global_attr(PyObject* global_name, PyObject* name, Memo& memo) noexcept;

}  // namespace zorvan
