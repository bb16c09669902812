// NumPy and standard-library calls, through the module globals `np` and `time`.
#pragma once
#include "capi/ref.h"

namespace zorvan {

Ref np_float32() noexcept;                      // np.float32
Ref np_concatenate(PyObject* pieces) noexcept;  // np.concatenate(pieces)
Ref np_concatenate_callee() noexcept;           // np.concatenate, for a call whose argument is read after it
Ref np_zeros_float32() noexcept;                // np.zeros(0, dtype=np.float32)
Ref time_time() noexcept;                       // time.time()

}  // namespace zorvan
