// The offline engine.
#include "engines/engines.h"

namespace zorvan {

namespace {
Ref not_built(const char* what) noexcept {
  PyErr_Format(PyExc_NotImplementedError, "%s is not implemented yet", what);
  return nullptr;
}
}  // namespace

Ref offline_init(PyObject*, PyObject*, PyObject*, PyObject*, PyObject*, PyObject*, PyObject*) noexcept { return not_built("offline_init"); }

Ref offline_load(PyObject*) noexcept { return not_built("offline_load"); }

Ref offline_transcribe(PyObject*, PyObject*, PyObject*) noexcept { return not_built("offline_transcribe"); }

Ref offline_stream_generate(PyObject*, PyObject*, bool, PyObject*) noexcept { return not_built("offline_stream_generate"); }

Ref offline_reset(PyObject*) noexcept { return not_built("offline_reset"); }

}  // namespace zorvan
