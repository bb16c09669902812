// The module's import statements.
#pragma once
#include "capi/ref.h"

namespace zorvan {

// Runs the ten imports in order, binding each name in the module
// dictionary. -1 with the import's exception set.
int run_imports(PyObject* module_dict) noexcept;

}  // namespace zorvan
