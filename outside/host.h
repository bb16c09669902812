// Calls into the host application's modules, by the global names bound at import.
#pragma once
#include "capi/ref.h"
#include "capi/text.h"

namespace zorvan {

// The global `resolve_device` / `resolve_modelscope_cache` as bound now: the
// callee is found before its argument is made, as in a call written in Python.
Ref host_resolve_device() noexcept;
Ref host_resolve_modelscope_cache() noexcept;
// normalize_audio(audio, target_dtype=np.float32)
Ref host_normalize_audio(PyObject* audio) noexcept;
// ModelType.ZORVAN3_ASR_17B.value
Ref host_model_type_value() noexcept;

// logger.<level> as found now (level being N.info, N.warning or N.debug):
// looked up before the text is made, as `logger.info(f"...")` looks up
// logger and its info before it formats what it passes.
Ref host_logger_method(PyObject* level) noexcept;
// method(the text `line` makes), for a method host_logger_method found.
// -1 on error.
int host_log_with(PyObject* method, TextBuilder& line) noexcept;
// logger.<level>(text) for a text that is made already. -1 on error.
int host_log(PyObject* level, PyObject* text) noexcept;

}  // namespace zorvan
