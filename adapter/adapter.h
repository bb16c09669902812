// The toolkit adapter shared by both engines: model cache, loading,
// the transcription call and result conversion.
#pragma once
#include "capi/ref.h"

namespace zorvan {

// cls._get_or_create_funasr_model(config): `config` is exactly a dict.
Ref get_or_create_funasr_model(PyObject* cls, PyObject* config) noexcept;
// cls.clear_cache_except(keep_key): `keep_key` is exactly a str, or None.
Ref clear_cache_except(PyObject* cls, PyObject* keep_key) noexcept;
// self._load_funasr_model()
Ref load_funasr_model(PyObject* self) noexcept;
// self._transcribe_with_funasr(audio, language, output_timestamp):
// `language` is exactly a str, `output_timestamp` True, False or None.
Ref transcribe_with_funasr(PyObject* self, PyObject* audio, PyObject* language,
                           PyObject* output_timestamp) noexcept;
// _convert_funasr_results(funasr_results): the argument is exactly a list.
Ref convert_funasr_results(PyObject* funasr_results) noexcept;

}  // namespace zorvan
