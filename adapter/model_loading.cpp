// Model loading.
#include "adapter/adapter.h"

namespace zorvan {

namespace {
Ref not_built(const char* what) noexcept {
  PyErr_Format(PyExc_NotImplementedError, "%s is not implemented yet", what);
  return nullptr;
}
}  // namespace

Ref load_funasr_model(PyObject*) noexcept { return not_built("load_funasr_model"); }

}  // namespace zorvan
