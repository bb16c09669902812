// Calls into the toolkit: model construction, generation, direct inference.
#pragma once
#include "capi/ref.h"

namespace zorvan {

// AutoModel(**copy of kwargs)
Ref toolkit_auto_model(PyObject* kwargs) noexcept;

// model.generate(input=audio, <keywords>): `values` holds the values of the
// generation keywords present in `mask` (GEN_* bits), in keyword order.
Ref toolkit_generate(PyObject* model, PyObject* audio, unsigned mask,
                     PyObject* const* values) noexcept;

// model.model.inference(data_in=audio, key=["fallback"], language=...,
// output_timestamp=...)
Ref toolkit_inference(PyObject* model, PyObject* audio, PyObject* language,
                      PyObject* output_timestamp) noexcept;

}  // namespace zorvan
