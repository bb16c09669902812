// Thin calls to the host modules: each looks its global up anew.
#include "outside/host.h"

#include "capi/calls.h"
#include "capi/globals.h"
#include "capi/names.h"
#include "outside/numpy_ops.h"

namespace zorvan {

Ref host_resolve_device() noexcept {
  static Memo memo;
  return global(N.resolve_device, memo);
}

Ref host_resolve_modelscope_cache() noexcept {
  static Memo memo;
  return global(N.resolve_modelscope_cache, memo);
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

namespace {
Ref logger() noexcept {
  static Memo memo;
  return global(N.logger, memo);
}
}  // namespace

Ref host_logger_method(PyObject* level) noexcept {
  Ref found = logger();
  if (!found) return nullptr;
  return getattr(found.borrow(), level);
}

int host_log_with(PyObject* method, TextBuilder& line) noexcept {
  Ref text = line.finish();
  if (!text) return -1;
  return call(method, {text.borrow()}) ? 0 : -1;
}

int host_log(PyObject* level, PyObject* text) noexcept {
  Ref found = logger();
  if (!found) return -1;
  return call_method(found.borrow(), level, {text}) ? 0 : -1;
}

}  // namespace zorvan
