// The streaming engine.
#include "engines/engines.h"

namespace zorvan {

namespace {
Ref not_built(const char* what) noexcept {
  PyErr_Format(PyExc_NotImplementedError, "%s is not implemented yet", what);
  return nullptr;
}
}  // namespace

Ref stream_init(PyObject*, PyObject*, PyObject*, PyObject*, double, PyObject*, PyObject*, PyObject*) noexcept { return not_built("stream_init"); }

Ref stream_load(PyObject*) noexcept { return not_built("stream_load"); }

Ref stream_transcribe(PyObject*, PyObject*, PyObject*) noexcept { return not_built("stream_transcribe"); }

Ref stream_extract_segment(PyObject*, PyObject*) noexcept { return not_built("stream_extract_segment"); }

Ref stream_stream_generate(PyObject*, PyObject*, bool, PyObject*) noexcept { return not_built("stream_stream_generate"); }

Ref stream_reset(PyObject*) noexcept { return not_built("stream_reset"); }

}  // namespace zorvan
