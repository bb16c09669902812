// Thin calls to the host modules: each looks its global up anew.
#include "outside/host.h"

#include "capi/calls.h"
#include "capi/globals.h"
#include "capi/names.h"
#include "outside/numpy_ops.h"

namespace zorvan {

namespace {
// Each function resolves a module global, then calls it or reads attributes from it, and the first
// null Ref ends the chain, coming back as null or, from host_log, as -1.
Ref call_global(PyObject* name, Memo& memo, PyObject* arg) noexcept {
  Ref fn = global(name, memo);
  if (!fn) return nullptr;
  return call(fn.borrow(), {arg});
}
}  // namespace

Ref host_resolve_device(PyObject* setting) noexcept {
  static Memo memo;
  return call_global(N.resolve_device, memo, setting);
}

Ref host_resolve_modelscope_cache(PyObject* model_id) noexcept {
  static Memo memo;
  return call_global(N.resolve_modelscope_cache, memo, model_id);
}

// The audio goes positionally and the dtype under the keyword; the function is looked up first, so
// its failure is the one reported.
Ref host_normalize_audio(PyObject* audio) noexcept {
  static Memo memo;
  Ref fn = global(N.normalize_audio, memo);
  if (!fn) return nullptr;
  Ref f32 = np_float32();
  if (!f32) return nullptr;
  return call_kw(fn.borrow(), {audio, f32.borrow()}, N.kw_target_dtype);
}

// No Memo here: class, member and value are read again on every call.
Ref host_model_type_value() noexcept {
  Ref model_type = global(N.ModelType);
  if (!model_type) return nullptr;
  Ref member = getattr(model_type.borrow(), N.ZORVAN3_ASR_17B);
  if (!member) return nullptr;
  return getattr(member.borrow(), N.value);
}

// The logger method's result is dropped; only whether it is null matters.
int host_log(PyObject* level, PyObject* text) noexcept {
  static Memo memo;
  Ref logger = global(N.logger, memo);
  if (!logger) return -1;
  return call_method(logger.borrow(), level, {text}) ? 0 : -1;
}

}  // namespace zorvan
