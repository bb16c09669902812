// The process-wide model cache.
#include "adapter/adapter.h"

namespace zorvan {

namespace {
Ref not_built(const char* what) noexcept {
  PyErr_Format(PyExc_NotImplementedError, "%s is not implemented yet", what);
  return nullptr;
}
}  // namespace

Ref get_or_create_funasr_model(PyObject*, PyObject*) noexcept { return not_built("get_or_create_funasr_model"); }

Ref clear_cache_except(PyObject*, PyObject*) noexcept { return not_built("clear_cache_except"); }

}  // namespace zorvan
