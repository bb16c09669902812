// The two engines the host instantiates.
#pragma once
#include "capi/ref.h"

namespace zorvan {

// Arguments arrive accepted: strings exact, integers exact ints, `kwargs` a
// new dict that the engine may change, `defining_class` the class that
// zero-argument super() resolves against.
Ref offline_init(PyObject* self, PyObject* dtype, PyObject* max_inference_batch_size,
                 PyObject* max_new_tokens, PyObject* ncpu, PyObject* kwargs,
                 PyObject* defining_class) noexcept;
Ref offline_load(PyObject* self) noexcept;
Ref offline_transcribe(PyObject* self, PyObject* audio, PyObject* language) noexcept;
Ref offline_stream_generate(PyObject* self, PyObject* audio, bool is_final,
                            PyObject* language) noexcept;
Ref offline_reset(PyObject* self) noexcept;

Ref stream_init(PyObject* self, PyObject* dtype, PyObject* max_inference_batch_size,
                PyObject* max_new_tokens, double streaming_segment_sec, PyObject* ncpu,
                PyObject* kwargs, PyObject* defining_class) noexcept;
Ref stream_load(PyObject* self) noexcept;
Ref stream_transcribe(PyObject* self, PyObject* audio, PyObject* language) noexcept;
Ref stream_extract_segment(PyObject* self, PyObject* n_samples) noexcept;
Ref stream_stream_generate(PyObject* self, PyObject* audio, bool is_final,
                           PyObject* language) noexcept;
Ref stream_reset(PyObject* self) noexcept;

}  // namespace zorvan
