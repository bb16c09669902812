// The three classes as the module defines them: names, documentation,
// bases and methods in namespace order.
#pragma once
#include "frame/function.h"

namespace zorvan {

struct MethodEntry {
  const MethodSpec* method;
  PyObject** defaults;  // slot holding the defaults tuple; null: no defaults
};

struct ClassDesc {
  const char* name;
  const char* doc;
  const char* const* bases;  // module global names, in order
  int nbases;
  bool is_mixin;  // gets __annotations__ and the cache attributes
  const MethodEntry* methods;
  int nmethods;
  const char* init_name;  // method bound to the class for super(), or nullptr
};

// The mixin, the offline engine, the streaming engine, in creation order.
const ClassDesc* class_descs() noexcept;
constexpr int class_count = 3;

// Creates the tuples of defaults once per process. -1 with an exception set.
int init_defaults() noexcept;

}  // namespace zorvan
