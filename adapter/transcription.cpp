// The transcription call.
#include "adapter/adapter.h"

namespace zorvan {

namespace {
Ref not_built(const char* what) noexcept {
  PyErr_Format(PyExc_NotImplementedError, "%s is not implemented yet", what);
  return nullptr;
}
}  // namespace

Ref transcribe_with_funasr(PyObject*, PyObject*, PyObject*, PyObject*) noexcept { return not_built("transcribe_with_funasr"); }

}  // namespace zorvan
