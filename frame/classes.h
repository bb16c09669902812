// Creation of the three classes, as their class statements would create them.
#pragma once
#include "capi/ref.h"

namespace zorvan {

// Creates the mixin and the two engines in order and binds each in the
// module dictionary. -1 with an exception set.
int create_classes(PyObject* module_dict) noexcept;

}  // namespace zorvan
