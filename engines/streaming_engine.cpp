// The streaming engine: buffers chunks, cuts fixed-length segments, and
// transcribes each sample exactly once.
//
// The buffer attributes are read back from the instance at every step rather
// than kept in C++ locals: a host (or a subclass) may replace them between
// calls, and a method the engine calls on itself may rebind them. Each
// method does its work in its written order on every successful path,
// because a list subclass, a property or a __setattr__ sees that order;
// recovery (recounting the buffer when its count could not follow a change)
// happens only on the way out of a failure.
#include "engines/engines.h"

#include <cstring>
#include <cstdint>

#include "capi/calls.h"
#include "capi/globals.h"
#include "capi/names.h"
#include "capi/text.h"
#include "capi/walk.h"
#include "engines/engine_common.h"
#include "outside/host.h"
#include "outside/numpy_ops.h"

namespace zorvan {

namespace {

Ref length_of(PyObject* obj) noexcept {
  Py_ssize_t n = PyObject_Length(obj);
  if (n < 0) return nullptr;
  return Ref::steal(PyLong_FromSsize_t(n));
}

// int(float(sec) * SAMPLE_RATE), refused unless positive: with a length of 0
// or less the segment loop test keeps passing while the cuts stop taking
// audio out of the buffer, and stream_generate never returns.
Ref segment_samples(double streaming_segment_sec) noexcept {
  Ref seconds = Ref::steal(PyFloat_FromDouble(streaming_segment_sec));
  if (!seconds) return nullptr;
  Ref rate = global(N.SAMPLE_RATE);
  if (!rate) return nullptr;
  Ref product = Ref::steal(PyNumber_Multiply(seconds.borrow(), rate.borrow()));
  if (!product) return nullptr;
  Ref samples = Ref::steal(PyNumber_Long(product.borrow()));
  if (!samples) return nullptr;
  int positive = PyObject_RichCompareBool(samples.borrow(), N.int_0, Py_GT);
  if (positive < 0) return nullptr;
  if (!positive) {
    PyErr_Format(PyExc_ValueError,
                 "streaming_segment_sec must give a positive segment length, got %R",
                 seconds.borrow());
    return nullptr;
  }
  return samples;
}

// self._transcribe_with_funasr(audio, language, output_timestamp=False)
Ref transcribe_piece(PyObject* self, PyObject* audio, PyObject* language) noexcept {
  return call_method_kw(self, N.transcribe_with_funasr, {audio, language, Py_False},
                        N.kw_output_timestamp);
}

// results.extend(records): anything iterable is taken, None is the
// interpreter's "'NoneType' object is not iterable".
int extend_results(PyObject* results, PyObject* records) noexcept {
  if (PyList_CheckExact(records)) {
    const Py_ssize_t end = PyList_GET_SIZE(results);
    return PyList_SetSlice(results, end, end, records);
  }
  return call_method(results, N.extend, {records}) ? 0 : -1;
}

// obj[start:stop] with either bound possibly absent, as a slice expression does.
Ref slice_of(PyObject* obj, PyObject* start, PyObject* stop) noexcept {
  Ref slice = Ref::steal(PySlice_New(start, stop, nullptr));
  if (!slice) return nullptr;
  return Ref::steal(PyObject_GetItem(obj, slice.borrow()));
}

// buffer[start:], for a position known as a machine integer.
Ref tail_of(PyObject* buffer, Py_ssize_t start) noexcept {
  if (PyList_CheckExact(buffer)) return Ref::steal(PyList_GetSlice(buffer, start, PY_SSIZE_T_MAX));
  Ref from = Ref::steal(PyLong_FromSsize_t(start));
  if (!from) return nullptr;
  return slice_of(buffer, from.borrow(), nullptr);
}

// `first, second = value` with the interpreter's own messages.
int unpack_pair(PyObject* value, Ref& first, Ref& second) noexcept {
  if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == 2) {
    first = Ref::newref(PyTuple_GET_ITEM(value, 0));
    second = Ref::newref(PyTuple_GET_ITEM(value, 1));
    return 0;
  }
  Ref it = iter_for_unpack(value);
  if (!it) return -1;
  Ref items[2];
  for (int i = 0; i < 2; ++i) {
    items[i] = Ref::steal(PyIter_Next(it.borrow()));
    if (!items[i]) {
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      return -1;
    }
  }
  Ref extra = Ref::steal(PyIter_Next(it.borrow()));
  if (extra) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return -1;
  }
  if (PyErr_Occurred()) return -1;
  first = std::move(items[0]);
  second = std::move(items[1]);
  return 0;
}

// sum(len(c) for c in buffer), each length asked once: counted in `total`
// while the sum fits a machine integer, and on in Python ints in `big` once
// it does not (only objects with a huge __len__ get there). -1 when a length
// failed (exception set).
int add_up_lengths(PyObject* buffer, Py_ssize_t& total, Ref& big) noexcept {
  total = 0;
  return walk_live(buffer, [&](Py_ssize_t, PyObject* chunk) noexcept {
    const Py_ssize_t n = PyObject_Length(chunk);
    if (n < 0) return -1;
    Py_ssize_t next;
    if (!big && !__builtin_add_overflow(total, n, &next)) {
      total = next;
      return 0;
    }
    if (!big) {
      big = Ref::steal(PyLong_FromSsize_t(total));
      if (!big) return -1;
    }
    Ref len = Ref::steal(PyLong_FromSsize_t(n));
    if (!len) return -1;
    big = Ref::steal(PyNumber_Add(big.borrow(), len.borrow()));
    return big ? 0 : -1;
  });
}

Ref sum_of_lengths(PyObject* buffer) noexcept {
  Py_ssize_t total;
  Ref big;
  if (add_up_lengths(buffer, total, big) < 0) return nullptr;
  if (big) return big;
  return Ref::steal(PyLong_FromSsize_t(total));
}

// total + n, as `total += n` computes it.
Ref add_length(PyObject* total, Py_ssize_t n) noexcept {
  // An exact int's += is the integer sum: done in machine integers when it
  // fits, which is what the running count of every plain stream is.
  if (PyLong_CheckExact(total)) {
    int overflow = 0;
    const long long t = PyLong_AsLongLongAndOverflow(total, &overflow);
    long long sum;
    if (!overflow && !__builtin_add_overflow(t, static_cast<long long>(n), &sum))
      return Ref::steal(PyLong_FromLongLong(sum));
  }
  Ref len = Ref::steal(PyLong_FromSsize_t(n));
  if (!len) return nullptr;
  return Ref::steal(PyNumber_InPlaceAdd(total, len.borrow()));
}

// What the loop test saw, for a cut that fails: the count it read, what a
// cut leaves of it, and where the buffer it read was (an address only, never
// followed: the list itself is not kept alive through the cut, so that it
// does not add to the memory the segment's join needs).
struct Due {
  Ref total;
  Ref left;
  std::uintptr_t buffer_at = 0;
};

// After a failure that came between a change of the buffer and the count
// that goes with it (an append, a cut, the emptying for the tail): the count
// is made to match what the buffer holds, and the failure propagates
// unchanged. Returns -1. When memory stays short, so that the int for the
// count cannot be made, the one of the loop test's ints that has the right
// value is stored instead; when the buffer cannot be counted at all, and a
// cut has replaced it, the count the cut leaves.
int recount_after_failure(PyObject* self, const Due* due = nullptr) noexcept {
  PyObject* pending = PyErr_GetRaisedException();
  Ref buffer = getattr(self, N.audio_buffer);
  Ref total;  // what is stored; add_up_lengths puts a sum beyond machine ints here
  Py_ssize_t sum = 0;
  const int summed = buffer ? add_up_lengths(buffer.borrow(), sum, total) : -1;
  if (summed < 0) {
    total.reset();  // a partial sum counts nothing
  } else if (!total) {
    total = Ref::steal(PyLong_FromSsize_t(sum));
    if (!total) PyErr_Clear();
    for (const Ref* made : {due ? &due->left : nullptr, due ? &due->total : nullptr}) {
      if (total || !made || !*made || !PyLong_CheckExact(made->borrow())) continue;
      const Py_ssize_t value = PyLong_AsSsize_t(made->borrow());
      if (value == -1 && PyErr_Occurred()) PyErr_Clear();
      else if (value == sum) total = Ref::newref(made->borrow());
    }
  }
  // What the recount raised is dropped before anything else runs: the
  // failure that propagates is the one that came first.
  PyErr_Clear();
  if (!total && due && due->left && buffer &&
      reinterpret_cast<std::uintptr_t>(buffer.borrow()) != due->buffer_at)
    total = Ref::newref(due->left.borrow());
  if (total) setattr(self, N.buffer_total, total.borrow());
  PyErr_Clear();
  PyErr_SetRaisedException(pending);
  return -1;
}

// stream_generate's chunk joins the buffer itself, no copy, and
// then its length is added to the count as it stands after the append (a
// list subclass whose append makes room by dropping old chunks, and lowers
// the count for them, is seen doing so).
int buffer_chunk(PyObject* self, PyObject* chunk, Py_ssize_t chunk_len) noexcept {
  Ref buffer = getattr(self, N.audio_buffer);
  if (!buffer) return -1;
  if (PyList_CheckExact(buffer.borrow())) {
    if (PyList_Append(buffer.borrow(), chunk) < 0) return -1;
  } else if (!call_method(buffer.borrow(), N.append, {chunk})) {
    return -1;
  }
  buffer.reset();
  // The chunk is in: a count that cannot follow it (a hostile count, memory
  // running out) is made afresh from what the buffer holds.
  Ref total = getattr(self, N.buffer_total);
  if (!total) return recount_after_failure(self);
  Ref grown = add_length(total.borrow(), chunk_len);
  if (!grown) return recount_after_failure(self);
  total.reset();
  if (setattr(self, N.buffer_total, grown.borrow()) < 0) return recount_after_failure(self);
  return 0;
}

// a >= b as the interpreter decides it; for two exact ints that fit in a
// machine integer, compared as such (their comparison runs no code).
int at_least(PyObject* a, PyObject* b) noexcept {
  if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
    int overflow_a = 0;
    int overflow_b = 0;
    const long long x = PyLong_AsLongLongAndOverflow(a, &overflow_a);
    const long long y = PyLong_AsLongLongAndOverflow(b, &overflow_b);
    if (!overflow_a && !overflow_b) return x >= y;
  }
  return PyObject_RichCompareBool(a, b, Py_GE);
}

// The loop test, both attributes read anew on each pass: 1 to cut again.
int segment_due(PyObject* self, Due& due) noexcept {
  Ref total = getattr(self, N.buffer_total);
  if (!total) return -1;
  Ref needed = getattr(self, N.streaming_segment_samples);
  if (!needed) return -1;
  int enough = at_least(total.borrow(), needed.borrow());
  if (enough <= 0) return enough;
  due.left.reset();
  if (PyLong_CheckExact(total.borrow()) && PyLong_CheckExact(needed.borrow())) {
    int overflow_t = 0;
    int overflow_n = 0;
    const long long t = PyLong_AsLongLongAndOverflow(total.borrow(), &overflow_t);
    const long long n = PyLong_AsLongLongAndOverflow(needed.borrow(), &overflow_n);
    if (!overflow_t && !overflow_n) {
      due.left = Ref::steal(PyLong_FromLongLong(t - n));
      if (!due.left) return -1;
    }
  }
  due.total = std::move(total);
  needed.reset();
  Ref buffer = getattr(self, N.audio_buffer);
  if (!buffer) return -1;
  due.buffer_at = reinterpret_cast<std::uintptr_t>(buffer.borrow());
  return PyObject_IsTrue(buffer.borrow());
}

// One cut of the loop: the segment, the new buffer stored, and the count
// made from what the attribute holds once stored (a __setattr__ may keep
// less, or something else, than the list it was given).
int take_segment(PyObject* self, PyObject* extract, PyObject* n_samples, Ref& segment) noexcept {
  Ref pair = call(extract, {n_samples});
  if (!pair) return -1;
  Ref rest;
  if (unpack_pair(pair.borrow(), segment, rest) < 0) return -1;
  pair.reset();
  if (setattr(self, N.audio_buffer, rest.borrow()) < 0) return -1;
  rest.reset();
  // Recounted over what remains rather than subtracted, so a count that
  // drifted (a host that replaced a chunk) heals at the next cut. The buffer
  // held less than a segment before this call's chunk, so what remains
  // after a cut is shorter than that chunk: the recount stays cheap.
  Ref buffer = getattr(self, N.audio_buffer);
  if (!buffer) return -1;
  Ref total = sum_of_lengths(buffer.borrow());
  if (!total) return -1;
  buffer.reset();
  return setattr(self, N.buffer_total, total.borrow());
}

// One pass of the segment loop. The cut and the recount are stored before
// the toolkit runs, so a toolkit failure drops that segment's audio and
// leaves the count matching what is still buffered.
int cut_segment(PyObject* self, PyObject* language, PyObject* results, const Due& due) noexcept {
  // self._extract_segment(self.streaming_segment_samples): the callee is
  // found before its argument is read, as for every call.
  Ref extract = getattr(self, N.extract_segment);
  if (!extract) return -1;
  Ref n_samples = getattr(self, N.streaming_segment_samples);
  if (!n_samples) return -1;
  // Construction refuses a length of zero or less, but a host may set the
  // attribute afterwards; a length that is zero or less as an integer (as
  // _extract_segment takes it) would cut nothing, forever. What is no number
  // at all is left for the call to refuse in its own words.
  Ref as_int = PyLong_CheckExact(n_samples.borrow())
                   ? Ref::newref(n_samples.borrow())
                   : Ref::steal(PyNumber_Long(n_samples.borrow()));
  int positive = 1;
  if (as_int) {
    positive = PyObject_RichCompareBool(as_int.borrow(), N.int_0, Py_GT);
    if (positive < 0) return -1;
  } else if (PyErr_ExceptionMatches(PyExc_TypeError) ||
             PyErr_ExceptionMatches(PyExc_ValueError)) {
    PyErr_Clear();
  } else {
    return -1;
  }
  if (!positive) {
    PyErr_Format(PyExc_ValueError, "streaming_segment_samples must be positive, got %R",
                 n_samples.borrow());
    return -1;
  }
  // _extract_segment (ours, or a subclass's) stores a new buffer; anything
  // failing from there to the recount would leave the count behind it.
  Ref segment;
  if (take_segment(self, extract.borrow(), n_samples.borrow(), segment) < 0)
    return recount_after_failure(self, &due);
  Py_ssize_t segment_len = PyObject_Length(segment.borrow());
  if (segment_len < 0) return -1;
  if (segment_len == 0) return 0;
  Ref records = transcribe_piece(self, segment.borrow(), language);
  if (!records) return -1;
  return extend_results(results, records.borrow());
}

// The tail of a final call: the buffer is emptied before the toolkit runs,
// so a failed tail does not come back with the next stream.
//
// The truth test, the count and the tail each take the buffer the attribute
// holds at that moment: a buffer that is not an exact list runs code for
// its truth test and its length, which may rebind the attribute (or cut
// from it through _extract_segment), so it is read again after either; an
// exact list's run none. The join's argument is read after np.concatenate
// is found, as the call reads.
int transcribe_tail(PyObject* self, PyObject* language, PyObject* results) noexcept {
  Ref buffer = getattr(self, N.audio_buffer);
  if (!buffer) return -1;
  int any = PyObject_IsTrue(buffer.borrow());
  if (any <= 0) return any;
  if (!PyList_CheckExact(buffer.borrow()) && !(buffer = getattr(self, N.audio_buffer))) return -1;
  Py_ssize_t count = PyObject_Length(buffer.borrow());
  if (count < 0) return -1;
  if (!PyList_CheckExact(buffer.borrow())) buffer.reset();
  Ref tail;
  if (count > 1) {
    Ref concatenate = np_concatenate_callee();
    if (!concatenate) return -1;
    buffer = getattr(self, N.audio_buffer);
    if (!buffer) return -1;
    tail = call(concatenate.borrow(), {buffer.borrow()});
  } else {
    if (!buffer && !(buffer = getattr(self, N.audio_buffer))) return -1;
    tail = Ref::steal(PyObject_GetItem(buffer.borrow(), N.int_0));
  }
  if (!tail) return -1;
  buffer.reset();
  Ref fresh = Ref::steal(PyList_New(0));
  if (!fresh || setattr(self, N.audio_buffer, fresh.borrow()) < 0) return -1;
  if (setattr(self, N.buffer_total, N.int_0) < 0) return recount_after_failure(self);
  Ref records = transcribe_piece(self, tail.borrow(), language);
  if (!records) return -1;
  return extend_results(results, records.borrow());
}

// "...time=<ms>ms, chunk=<n>, results=<n>" to the logger's debug, looked up
// before the line is made: the line is the concatenation of its texts, the
// time being what `add_time` writes into it.
template <typename AddTime>
int log_text(PyObject* debug, AddTime add_time, Py_ssize_t chunk_len,
             Py_ssize_t n_results) noexcept {
  TextBuilder line;
  if (line.add_literal("Zorvan3ASR17BStreamASR stream_generate time=") < 0 ||
      add_time(line) < 0 || line.add_literal("ms, chunk=") < 0 ||
      line.add_decimal(chunk_len) < 0 || line.add_literal(", results=") < 0 ||
      line.add_decimal(n_results) < 0)
    return -1;
  return host_log_with(debug, line);
}

// The debug line, written when the call took more than a millisecond or
// produced any record; the time as format(elapsed_ms, ".0f") shows it (any
// str).
int log_call(PyObject* elapsed_ms, Py_ssize_t chunk_len, PyObject* results) noexcept {
  int slow = PyObject_RichCompareBool(elapsed_ms, N.float_1_0, Py_GT);
  if (slow < 0) return -1;
  if (!slow && PyList_GET_SIZE(results) == 0) return 0;
  Ref debug = host_logger_method(N.debug);
  if (!debug) return -1;
  Ref shown = Ref::steal(PyObject_Format(elapsed_ms, N.format_0f));
  if (!shown) return -1;
  return log_text(
      debug.borrow(), [&](TextBuilder& line) noexcept { return line.add(shown.borrow()); },
      chunk_len, PyList_GET_SIZE(results));
}

// The same for a time known as a double, written as a float's ".0f" format
// writes it (the interpreter's own conversion, with no float object made).
int log_call(double elapsed_ms, Py_ssize_t chunk_len, PyObject* results) noexcept {
  if (!(elapsed_ms > 1.0) && PyList_GET_SIZE(results) == 0) return 0;
  Ref debug = host_logger_method(N.debug);
  if (!debug) return -1;
  char* shown = PyOS_double_to_string(elapsed_ms, 'f', 0, 0, nullptr);
  if (!shown) {
    PyErr_NoMemory();
    return -1;
  }
  const int rc = log_text(
      debug.borrow(),
      [&](TextBuilder& line) noexcept { return line.add_ascii(shown, std::strlen(shown)); },
      chunk_len, PyList_GET_SIZE(results));
  PyMem_Free(shown);
  return rc;
}

}  // namespace

Ref stream_init(PyObject* self, PyObject* dtype, PyObject* max_inference_batch_size,
                PyObject* max_new_tokens, double streaming_segment_sec, PyObject* ncpu,
                PyObject* kwargs, PyObject* defining_class) noexcept {
  if (set_default(kwargs, N.model, N.model_id) < 0 ||
      set_default(kwargs, N.revision, N.empty) < 0)
    return nullptr;
  // Read on every construction, also when the caller passed "model_type".
  Ref model_type = host_model_type_value();
  if (!model_type) return nullptr;
  if (set_default(kwargs, N.model_type, model_type.borrow()) < 0 ||
      set_default(kwargs, N.enable_spk, Py_False) < 0 ||
      set_default(kwargs, N.spk_model, N.empty) < 0 ||
      set_default(kwargs, N.vad_model, N.empty) < 0 ||
      set_default(kwargs, N.spk_mode, N.vad_segment) < 0)
    return nullptr;

  if (!call_base_init(self, defining_class, kwargs)) return nullptr;

  // After the base initialiser, so these replace whatever it set.
  if (setattr(self, N.dtype, dtype) < 0 ||
      setattr(self, N.max_inference_batch_size, max_inference_batch_size) < 0 ||
      setattr(self, N.max_new_tokens, max_new_tokens) < 0)
    return nullptr;
  // SAMPLE_RATE as it is at this moment; a length of none is refused before
  // it is stored.
  Ref samples = segment_samples(streaming_segment_sec);
  if (!samples || setattr(self, N.streaming_segment_samples, samples.borrow()) < 0)
    return nullptr;
  Ref buffer = Ref::steal(PyList_New(0));
  if (!buffer || setattr(self, N.audio_buffer, buffer.borrow()) < 0 ||
      setattr(self, N.buffer_total, N.int_0) < 0 || setattr(self, N.ncpu, ncpu) < 0)
    return nullptr;
  return none_result();
}

Ref stream_load(PyObject* self) noexcept {
  if (!call_method(self, N.load_funasr_model, {})) return nullptr;
  return none_result();
}

Ref stream_transcribe(PyObject* self, PyObject* audio, PyObject* language) noexcept {
  // A whole utterance beside the stream: the buffer is neither read nor touched.
  Ref lang = chosen_language(self, language);
  if (!lang) return nullptr;
  return transcribe_piece(self, audio, lang.borrow());
}

namespace {

// The segment from its pieces: one piece is passed on as it is (a chunk or a
// view of one, never a copy); only several are joined. `collected` is read
// as it is now: code run since it was filled may have changed it, and then
// the pieces are what it holds, as for any list.
Ref join_pieces(PyObject* collected, bool none_is_empty) noexcept {
  const Py_ssize_t n = PyList_GET_SIZE(collected);
  if (n > 1) return np_concatenate(collected);
  if (n == 0 && none_is_empty) return np_zeros_float32();
  return Ref::newref(PyList_GetItem(collected, 0));
}

// (segment, self.audio_buffer), with the new buffer stored first and the
// pieces joined after, in that order: a join that fails has already taken
// that segment's audio out of the buffer, so one bad chunk costs its
// segment and not every later call. The walked buffer is let go once the
// new one is stored, so it does not add to the memory the join needs. What
// is returned is what the attribute holds after the join (the join's lookup
// of np.concatenate may have rebound it), not the list stored.
Ref finish_extract(PyObject* self, Ref walked, Ref new_buffer, PyObject* collected,
                   bool split) noexcept {
  if (!new_buffer || setattr(self, N.audio_buffer, new_buffer.borrow()) < 0) return nullptr;
  walked.reset();
  new_buffer.reset();
  Ref segment = join_pieces(collected, !split);
  if (!segment) return nullptr;
  Ref stored = getattr(self, N.audio_buffer);
  if (!stored) return nullptr;
  return Ref::steal(PyTuple_Pack(2, segment.borrow(), stored.borrow()));
}

// The chunk at position `i` of the walk straddles the cut `need` samples
// in: its first part ends the segment, the rest heads the new buffer,
// followed by the chunks after position i of the buffer the attribute holds
// now (code run during the walk may have rebound it). Returns the new
// buffer.
Ref split_at(PyObject* self, PyObject* collected, Py_ssize_t i, PyObject* chunk,
             PyObject* need) noexcept {
  Ref piece = slice_of(chunk, nullptr, need);
  if (!piece || PyList_Append(collected, piece.borrow()) < 0) return nullptr;
  Ref remaining_head = slice_of(chunk, need, nullptr);
  if (!remaining_head) return nullptr;
  Ref head = Ref::steal(PyList_New(1));
  if (!head) return nullptr;
  PyList_SET_ITEM(head.borrow(), 0, remaining_head.release());
  Ref buffer = getattr(self, N.audio_buffer);
  if (!buffer) return nullptr;
  Ref after = tail_of(buffer.borrow(), i + 1);
  if (!after) return nullptr;
  buffer.reset();
  return Ref::steal(PyNumber_Add(head.borrow(), after.borrow()));
}

// How the walk ended: with the new buffer made at a split, or (no split) at
// the position after the last chunk taken, the new buffer then being what
// follows it.
struct WalkEnd {
  Ref split_buffer;
  Py_ssize_t idx = 0;
};

// The walk for an n_samples beyond the machine integers: counted in Python
// ints, so a huge request cuts exactly as the arithmetic says.
int walk_big(PyObject* self, PyObject* buffer, PyObject* collected, PyObject* n_samples,
             WalkEnd& end) noexcept {
  Ref collected_len = Ref::newref(N.int_0);
  return walk_live(buffer, [&](Py_ssize_t i, PyObject* chunk) noexcept {
    Ref need = Ref::steal(PyNumber_Subtract(n_samples, collected_len.borrow()));
    if (!need) return -1;
    Ref len = length_of(chunk);
    if (!len) return -1;
    int fits = PyObject_RichCompareBool(len.borrow(), need.borrow(), Py_LE);
    if (fits < 0) return -1;
    if (!fits) {
      end.split_buffer = split_at(self, collected, i, chunk, need.borrow());
      return end.split_buffer ? 1 : -1;
    }
    if (PyList_Append(collected, chunk) < 0) return -1;
    collected_len = Ref::steal(PyNumber_InPlaceAdd(collected_len.borrow(), len.borrow()));
    if (!collected_len) return -1;
    end.idx = i + 1;
    int full = PyObject_RichCompareBool(collected_len.borrow(), n_samples, Py_GE);
    return full < 0 ? -1 : full;
  });
}

// The same in machine integers, where the arithmetic cannot overflow: what
// is collected only grows while it stays at most n, so 0 <= collected <=
// max(n, 0) and need = n - collected lies between n and max(n, 0).
int walk(PyObject* self, PyObject* buffer, PyObject* collected, Py_ssize_t n, WalkEnd& end) noexcept {
  Py_ssize_t collected_len = 0;
  return walk_live(buffer, [&](Py_ssize_t i, PyObject* chunk) noexcept {
    const Py_ssize_t need = n - collected_len;
    const Py_ssize_t len = PyObject_Length(chunk);
    if (len < 0) return -1;
    if (len > need) {
      Ref need_obj = Ref::steal(PyLong_FromSsize_t(need));
      if (!need_obj) return -1;
      end.split_buffer = split_at(self, collected, i, chunk, need_obj.borrow());
      return end.split_buffer ? 1 : -1;
    }
    if (PyList_Append(collected, chunk) < 0) return -1;
    collected_len += len;
    end.idx = i + 1;
    return collected_len >= n ? 1 : 0;
  });
}

}  // namespace

Ref stream_extract_segment(PyObject* self, PyObject* n_samples) noexcept {
  // The walk goes over the list held when it starts, as a for loop over it
  // does, seeing whatever code run meanwhile (a chunk's __len__) does to
  // that list; the new buffer is made from the attribute as it is once the
  // walk ends.
  Ref buffer = getattr(self, N.audio_buffer);
  if (!buffer) return nullptr;
  Ref collected = Ref::steal(PyList_New(0));
  if (!collected) return nullptr;
  WalkEnd end;
  int rc;
  const Py_ssize_t n = PyLong_AsSsize_t(n_samples);
  if (n == -1 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
    PyErr_Clear();
    rc = walk_big(self, buffer.borrow(), collected.borrow(), n_samples, end);
  } else {
    rc = walk(self, buffer.borrow(), collected.borrow(), n, end);
  }
  if (rc < 0) return nullptr;
  const bool split = static_cast<bool>(end.split_buffer);
  Ref new_buffer;
  if (split) {
    new_buffer = std::move(end.split_buffer);
  } else {
    Ref current = getattr(self, N.audio_buffer);
    if (!current) return nullptr;
    new_buffer = tail_of(current.borrow(), end.idx);
  }
  return finish_extract(self, std::move(buffer), std::move(new_buffer), collected.borrow(), split);
}

Ref stream_stream_generate(PyObject* self, PyObject* audio, bool is_final,
                           PyObject* language) noexcept {
  // Before the audio is looked at, so even an empty first chunk loads.
  Ref model = getattr_or(self, N.funasr_model, Py_None);
  if (!model) return nullptr;
  if (model.borrow() == Py_None && !call_method(self, N.load, {})) return nullptr;
  model.reset();

  Ref audio_f32 = host_normalize_audio(audio);
  if (!audio_f32) return nullptr;
  const Py_ssize_t chunk_len = PyObject_Length(audio_f32.borrow());
  if (chunk_len < 0) return nullptr;
  // An empty chunk never enters the buffer, so every buffered chunk can be cut.
  if (chunk_len > 0 && buffer_chunk(self, audio_f32.borrow(), chunk_len) < 0) return nullptr;

  Ref results = Ref::steal(PyList_New(0));
  if (!results) return nullptr;
  // One language for every segment and the tail of this call.
  Ref lang = chosen_language(self, language);
  if (!lang) return nullptr;
  // The time reported covers the cutting and the toolkit, not the load.
  Ref start = time_time();
  if (!start) return nullptr;

  for (;;) {
    Due due;
    int is_due = segment_due(self, due);
    if (is_due < 0) return nullptr;
    if (!is_due) break;
    if (cut_segment(self, lang.borrow(), results.borrow(), due) < 0) return nullptr;
  }
  if (is_final && transcribe_tail(self, lang.borrow(), results.borrow()) < 0) return nullptr;

  Ref now = time_time();
  if (!now) return nullptr;
  // (now - start) * 1000 on two floats is this double arithmetic (the int
  // 1000 converts exactly); any other clock goes through the operators.
  if (PyFloat_CheckExact(now.borrow()) && PyFloat_CheckExact(start.borrow())) {
    const double ms =
        (PyFloat_AS_DOUBLE(now.borrow()) - PyFloat_AS_DOUBLE(start.borrow())) * 1000.0;
    if (log_call(ms, chunk_len, results.borrow()) < 0) return nullptr;
    return results;
  }
  Ref seconds = Ref::steal(PyNumber_Subtract(now.borrow(), start.borrow()));
  if (!seconds) return nullptr;
  Ref elapsed_ms = Ref::steal(PyNumber_Multiply(seconds.borrow(), N.int_1000));
  if (!elapsed_ms) return nullptr;
  if (log_call(elapsed_ms.borrow(), chunk_len, results.borrow()) < 0) return nullptr;
  return results;
}

Ref stream_reset(PyObject* self) noexcept {
  Ref fresh = Ref::steal(PyList_New(0));
  if (!fresh || setattr(self, N.audio_buffer, fresh.borrow()) < 0 ||
      setattr(self, N.buffer_total, N.int_0) < 0)
    return nullptr;
  return none_result();
}

}  // namespace zorvan
