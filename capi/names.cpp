// Creation of the interned names and constants shared by every layer.
#include "capi/names.h"

namespace zorvan {

Names N;

namespace {
bool names_ready = false;

PyObject* intern(const char* text) noexcept { return PyUnicode_InternFromString(text); }
}  // namespace

// Strings come first because the tuples further down are built from them. A failure returns before
// the flag is set, so a later call starts again from the first name.
int init_names() noexcept {
  if (names_ready) return 0;
#define ZORVAN_NAME_INIT(member, text) \
  if (!(N.member = intern(text))) return -1;
  ZORVAN_NAMES(ZORVAN_NAME_INIT)
#undef ZORVAN_NAME_INIT
  if (!(N.int_0 = PyLong_FromLong(0))) return -1;
  if (!(N.int_4 = PyLong_FromLong(4))) return -1;
  if (!(N.int_15 = PyLong_FromLong(15))) return -1;
  if (!(N.int_16 = PyLong_FromLong(16))) return -1;
  if (!(N.int_256 = PyLong_FromLong(256))) return -1;
  if (!(N.int_1000 = PyLong_FromLong(1000))) return -1;
  if (!(N.int_16000 = PyLong_FromLong(16000))) return -1;
  if (!(N.float_0_78 = PyFloat_FromDouble(0.78))) return -1;
  if (!(N.float_1_0 = PyFloat_FromDouble(1.0))) return -1;
  // PyTuple_Pack takes its own reference to each item, so N keeps the one it holds.
  if (!(N.kw_target_dtype = PyTuple_Pack(1, N.target_dtype))) return -1;
  if (!(N.kw_dtype = PyTuple_Pack(1, N.dtype))) return -1;
  if (!(N.kw_output_timestamp = PyTuple_Pack(1, N.output_timestamp))) return -1;
  if (!(N.kw_inference = PyTuple_Pack(4, N.data_in, N.key, N.language, N.output_timestamp)))
    return -1;
  // Builds one tuple per flag combination. Mask 5 has bits 1 and 4 set, so n ends at 3 and index 5
  // gets ("input", "language", "output_timestamp").
  for (unsigned mask = 0; mask < 8; ++mask) {
    PyObject* items[4];
    Py_ssize_t n = 0;
    items[n++] = N.input;
    if (mask & GEN_LANGUAGE) items[n++] = N.language;
    if (mask & GEN_PRESET_SPK_NUM) items[n++] = N.preset_spk_num;
    if (mask & GEN_OUTPUT_TIMESTAMP) items[n++] = N.output_timestamp;
    PyObject* t = PyTuple_New(n);
    if (!t) return -1;
    // PyTuple_SET_ITEM steals a reference, so each item needs a new one; otherwise the tuple would
    // take over the reference N owns.
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t, i, Py_NewRef(items[i]));
    N.kw_generate[mask] = t;
  }
  names_ready = true;
  return 0;
}

}  // namespace zorvan
