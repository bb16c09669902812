// Calls into the host application's modules, by the global names bound at import.
#pragma once
#include "capi/ref.h"

namespace zorvan {

// resolve_device(setting)
Ref host_resolve_device(PyObject* setting) noexcept;
// resolve_modelscope_cache(model_id)
Ref host_resolve_modelscope_cache(PyObject* model_id) noexcept;
// normalize_audio(audio, target_dtype=np.float32)
Ref host_normalize_audio(PyObject* audio) noexcept;
// ModelType.ZORVAN3_ASR_17B.value
Ref host_model_type_value() noexcept;
// logger.<level>(text), level being N.info, N.warning or N.debug. -1 on error.
int host_log(PyObject* level, PyObject* text) noexcept;

}  // namespace zorvan
