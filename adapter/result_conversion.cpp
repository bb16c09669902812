// Toolkit results to segment records: renaming and defaults, values passed through.
#include "adapter/adapter.h"

#include <algorithm>
#include <utility>

#include "outside/dict_build.h"
#include "outside/names.h"
#include "outside/object_layout.h"
#include "outside/pyops.h"

namespace zorvan {

namespace {

// obj.get(key) or obj.get(key, dflt). An exact dict answers from its table,
// which is exactly what dict.get does; anything else has its `get` called.
// `dflt` may be null: the one-argument form.
Ref read(PyObject* obj, PyObject* key, PyObject* dflt) noexcept {
  if (PyDict_CheckExact(obj)) {
    PyObject* v;
    int held = read_str_key(obj, key, &v);
    if (held >= 0) return Ref::newref(held ? v : dflt ? dflt : Py_None);
    v = PyDict_GetItemWithError(obj, key);
    if (v) return Ref::newref(v);
    if (PyErr_Occurred()) return nullptr;
    return Ref::newref(dflt ? dflt : Py_None);
  }
  if (dflt) return call_method(obj, N.get, {key, dflt});
  return call_method(obj, N.get, {key});
}

// The sentence's "timestamp", or a new empty list of its own.
Ref read_timestamp(PyObject* element) noexcept {
  if (PyDict_CheckExact(element)) {
    PyObject* v = PyDict_GetItemWithError(element, N.timestamp);
    if (v) return Ref::newref(v);
    if (PyErr_Occurred()) return nullptr;
    return Ref::steal(PyList_New(0));
  }
  Ref fresh = Ref::steal(PyList_New(0));
  if (!fresh) return nullptr;
  return call_method(element, N.get, {N.timestamp, fresh.borrow()});
}

// An entry's keys, in the entry's order, which are also the keys read from a
// sentence.
enum EntryKey { E_SENTENCE, E_TEXT, E_START, E_END, E_SPK, E_TIMESTAMP, E_COUNT };
DictShape g_entry_shape(&Names::sentence, &Names::text, &Names::start, &Names::end, &Names::spk,
                        &Names::timestamp);

// A record's keys, indexed by RECORD_SENTENCES | RECORD_TIMESTAMP.
enum : unsigned { RECORD_SENTENCES = 1, RECORD_TIMESTAMP = 2 };
DictShape g_record_shapes[4] = {
    DictShape(&Names::text, &Names::language),
    DictShape(&Names::text, &Names::language, &Names::sentence_info),
    DictShape(&Names::text, &Names::language, &Names::timestamp),
    DictShape(&Names::text, &Names::language, &Names::sentence_info, &Names::timestamp),
};

// What is read from a result: three keys before its sentences, and its
// timestamp after them.
enum ResultKey { R_TEXT, R_LANGUAGE, R_SENTENCE_INFO, R_TIMESTAMP };
KeySet g_head_keys(&Names::text, &Names::language, &Names::sentence_info, &Names::timestamp);

KeyReader g_sentence_reader(g_entry_shape.keys());
KeyReader g_head_reader(g_head_keys);

// The truth of a value whose truth test runs no Python code (and cannot
// fail); -1 for any other value.
int plain_truth(PyObject* v) noexcept {
  if (PyUnicode_CheckExact(v)) return PyUnicode_GET_LENGTH(v) != 0;
  if (PyList_CheckExact(v)) return PyList_GET_SIZE(v) != 0;
  if (v == Py_None || v == Py_False) return 0;
  if (v == Py_True) return 1;
  if (PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyTuple_CheckExact(v) ||
      PyDict_CheckExact(v))
    return PyObject_IsTrue(v);
  return -1;
}

// bool(v): -1 with an error set when the truth test failed.
int truth(PyObject* v) noexcept {
  int plain = plain_truth(v);
  return plain >= 0 ? plain : PyObject_IsTrue(v);
}

// The items of a new list, gathered before the list is made so that it is
// made at its final size rather than grown item by item. Past what the
// buffer holds, the list is made and appended to. Items wait here while
// Python code may run (a sentence's `get`): they are owned, so the garbage
// collector sees them as referenced from outside, and nothing can see the
// list before finish().
class ListGather {
 public:
  ListGather() noexcept = default;
  ListGather(const ListGather&) = delete;
  ListGather& operator=(const ListGather&) = delete;
  ~ListGather() {
    for (int i = 0; i < n_; ++i) Py_DECREF(items_[i]);
  }

  int add(Ref item) noexcept {
    if (n_ == kBuffer && flush() < 0) return -1;
    items_[n_++] = item.release();
    return 0;
  }
  Ref finish() noexcept {
    if (flush() < 0) return nullptr;
    return std::move(list_);
  }

 private:
  static constexpr int kBuffer = 8;
  int flush() noexcept {
    if (!list_) {
      list_ = list_of(items_, n_);
      if (!list_) return -1;
      n_ = 0;
      return 0;
    }
    int appended = 0;
    while (appended < n_) {
      Ref item = Ref::steal(items_[appended++]);
      if (PyList_Append(list_.borrow(), item.borrow()) < 0) break;
    }
    // Those not appended stay, to be dropped with the gatherer.
    std::copy(items_ + appended, items_ + n_, items_);
    n_ -= appended;
    return n_ == 0 ? 0 : -1;
  }
  // Owned.
  PyObject* items_[kBuffer];
  int n_ = 0;
  Ref list_;
};

Ref new_entry(PyObject* sentence_text, PyObject* start, PyObject* end, PyObject* spk,
              PyObject* timestamp) noexcept {
  PyObject* const values[E_COUNT] = {sentence_text, sentence_text, start, end, spk, timestamp};
  return g_entry_shape.build<E_COUNT>(values);
}

// The entry of an exact dict whose keys are all interned str and whose text
// (if any) is tested without running code: everything is read at once, and
// as nothing runs between those reads and the entry being built, the values
// are used as they are found. 1: built; 0: not such a sentence,
// nothing read; -1: an error is set.
[[gnu::always_inline]] inline int convert_plain_sentence(PyObject* element, Ref& entry) noexcept {
  // Read in place: each value found becomes the entry's value at that key.
  PyObject* values[KeyReader::kSlots] = {};
  if (!g_sentence_reader.read_all(element, values)) return 0;
  PyObject* text = values[E_TEXT] ? values[E_TEXT] : Py_None;
  int usable = plain_truth(text);
  if (usable < 0) return 0;
  if (usable) values[E_SENTENCE] = text;
  else if (!values[E_SENTENCE]) values[E_SENTENCE] = N.empty;
  values[E_TEXT] = values[E_SENTENCE];
  for (int k : {E_START, E_END, E_SPK}) {
    if (!values[k]) values[k] = N.int_0;
  }
  Ref fresh;
  if (!values[E_TIMESTAMP]) {
    fresh = Ref::steal(PyList_New(0));
    if (!fresh) return -1;
    values[E_TIMESTAMP] = fresh.borrow();
  }
  entry = g_entry_shape.build<E_COUNT>(values);
  return entry ? 1 : -1;
}

// Any sentence, key by key, in the order dict.get would be called. A text
// whose truth test could run code must be tested before the other keys are
// read, as here; any other text allows reading them all at once, as
// convert_plain_sentence does.
[[gnu::noinline]] Ref convert_sentence_by_keys(PyObject* element) noexcept {
  Ref sentence_text = read(element, N.text, nullptr);
  if (!sentence_text) return nullptr;
  int usable = truth(sentence_text.borrow());
  if (usable < 0) return nullptr;
  if (!usable) {
    sentence_text = read(element, N.sentence, N.empty);
    if (!sentence_text) return nullptr;
  }
  Ref start = read(element, N.start, N.int_0);
  if (!start) return nullptr;
  Ref end = read(element, N.end, N.int_0);
  if (!end) return nullptr;
  Ref spk = read(element, N.spk, N.int_0);
  if (!spk) return nullptr;
  Ref timestamp = read_timestamp(element);
  if (!timestamp) return nullptr;
  return new_entry(sentence_text.borrow(), start.borrow(), end.borrow(), spk.borrow(),
                   timestamp.borrow());
}

// The entry of a sentence the caller holds.
Ref convert_sentence(PyObject* element) noexcept {
  if (PyDict_CheckExact(element)) {
    Ref entry;
    int done = convert_plain_sentence(element, entry);
    if (done < 0) return nullptr;
    if (done) return entry;
  }
  return convert_sentence_by_keys(element);
}

// One entry per element of a true "sentence_info", in order. `quiet` is
// cleared unless converting them ran no code at all.
Ref convert_sentences(PyObject* sentence_info, bool& quiet) noexcept {
  ListGather entries;
  if (PyList_CheckExact(sentence_info)) {
    // Walks the list as its iterator would: the length is read anew each
    // step, so a list that changes while it is read is seen as it is.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sentence_info); ++i) {
      PyObject* element = PyList_GET_ITEM(sentence_info, i);
      Ref entry;
      // A plain sentence is converted without running any code, so the
      // list keeps it meanwhile; any other is held while its `get` runs.
      int done = PyDict_CheckExact(element) ? convert_plain_sentence(element, entry) : 0;
      if (done < 0) return nullptr;
      if (!done) {
        quiet = false;
        entry = convert_sentence_by_keys(Ref::newref(element).borrow());
      }
      if (!entry || entries.add(std::move(entry)) < 0) return nullptr;
    }
    return entries.finish();
  }
  quiet = false;
  Ref it = Ref::steal(PyObject_GetIter(sentence_info));
  if (!it) return nullptr;
  while (Ref element = Ref::steal(PyIter_Next(it.borrow()))) {
    Ref entry = convert_sentence(element.borrow());
    if (!entry || entries.add(std::move(entry)) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return entries.finish();
}

// text, language and sentence_info, read in that order. From an exact dict
// whose keys are all interned str they are read at once: the three lookups
// would run no code either, and nothing runs between them. The timestamp is
// then read too, to be used only if no code runs until it is wanted:
// *timestamp is set (borrowed; null where the result has none) and
// *at_once to true.
bool read_head(PyObject* result, Ref (&head)[3], PyObject** timestamp, bool* at_once) noexcept {
  if (PyDict_CheckExact(result)) {
    PyObject* found[KeyReader::kSlots] = {};
    if (g_head_reader.read_all(result, found)) {
      head[0] = Ref::newref(found[R_TEXT] ? found[R_TEXT] : N.empty);
      head[1] = Ref::newref(found[R_LANGUAGE] ? found[R_LANGUAGE] : N.empty);
      head[2] = Ref::newref(found[R_SENTENCE_INFO] ? found[R_SENTENCE_INFO] : Py_None);
      *timestamp = found[R_TIMESTAMP];
      *at_once = true;
      return true;
    }
  }
  *at_once = false;
  return (head[0] = read(result, N.text, N.empty)) &&
         (head[1] = read(result, N.language, N.empty)) &&
         (head[2] = read(result, N.sentence_info, nullptr));
}

// `fresh`: the record's table is allocated directly (see DictShape::build).
Ref convert_result(PyObject* result, bool fresh) noexcept {
  Ref head[3];
  PyObject* timestamp_read = nullptr;
  bool quiet;  // no code has run since the result was read
  if (!read_head(result, head, &timestamp_read, &quiet)) return nullptr;
  PyObject* values[4] = {head[0].borrow(), head[1].borrow()};
  int n = 2;
  unsigned shape = 0;

  int has_sentences = plain_truth(head[2].borrow());
  if (has_sentences < 0) {
    quiet = false;
    has_sentences = PyObject_IsTrue(head[2].borrow());
    if (has_sentences < 0) return nullptr;
  }
  Ref entries;
  if (has_sentences) {
    entries = convert_sentences(head[2].borrow(), quiet);
    if (!entries) return nullptr;
    values[n++] = entries.borrow();
    shape |= RECORD_SENTENCES;
  }

  // Read after the sentences: converting them may have run code that changed
  // the result. Where none ran, the result is as it was read, and so is the
  // value read with its head.
  Ref timestamp = quiet ? Ref::newref(timestamp_read ? timestamp_read : Py_None)
                        : read(result, N.timestamp, nullptr);
  if (!timestamp) return nullptr;
  int has_timestamp = truth(timestamp.borrow());
  if (has_timestamp < 0) return nullptr;
  if (has_timestamp) {
    values[n++] = timestamp.borrow();
    shape |= RECORD_TIMESTAMP;
  }
  return g_record_shapes[shape].build(values, fresh);
}

}  // namespace

Ref convert_funasr_results(PyObject* funasr_results) noexcept {
  ListGather records;
  // The toolkit's `get` may change the list under us: index and length are
  // checked on every step, and each result is held while it is read.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(funasr_results); ++i) {
    Ref result = Ref::newref(PyList_GET_ITEM(funasr_results, i));
    // Records are the small dicts made here, one each.
    Ref record = convert_result(result.borrow(), i >= layout::kKeptSmallTables);
    if (!record || records.add(std::move(record)) < 0) return nullptr;
  }
  return records.finish();
}

}  // namespace zorvan
