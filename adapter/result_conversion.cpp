// Toolkit results to segment records: renaming and defaults, values passed through.
#include "adapter/adapter.h"

#include "capi/calls.h"
#include "capi/names.h"
#include "capi/dict_read.h"
#include "capi/pending_list.h"
#include "capi/walk.h"

namespace zorvan {

namespace {

// obj.get(key) or obj.get(key, dflt). An exact dict's get answers from its
// table, which is what looking it up does; anything else has its `get`
// called. `dflt` null: the one-argument form, None when absent.
Ref read(PyObject* obj, PyObject* key, PyObject* dflt) noexcept {
  if (PyDict_CheckExact(obj)) {
    PyObject* v = PyDict_GetItemWithError(obj, key);
    if (v) return Ref::newref(v);
    if (PyErr_Occurred()) return nullptr;
    return Ref::newref(dflt ? dflt : Py_None);
  }
  if (dflt) return call_method(obj, N.get, {key, dflt});
  return call_method(obj, N.get, {key});
}

// The sentence's "timestamp", or a new empty list of its own. An exact dict
// that has the key never sees the default, so none is made for it.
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

// The truth of a value whose truth test runs no Python code and cannot
// fail; -1 for any other value.
int plain_truth(PyObject* v) noexcept {
  if (PyUnicode_CheckExact(v)) return PyUnicode_GET_LENGTH(v) != 0;
  if (v == Py_None || v == Py_False) return 0;
  if (v == Py_True) return 1;
  if (PyList_CheckExact(v)) return PyList_GET_SIZE(v) != 0;
  if (PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyTuple_CheckExact(v) ||
      PyDict_CheckExact(v))
    return PyObject_IsTrue(v);
  return -1;
}

// A record: the keys it has, in order (four at most), inserted into a new
// dict.
struct RecordShape {
  PyObject* keys[4];
  int n;

  Ref build(PyObject* const* values) const noexcept {
    Ref d = Ref::steal(PyDict_New());
    if (!d) return nullptr;
    for (int i = 0; i < n; ++i) {
      if (PyDict_SetItem(d.borrow(), keys[i], values[i]) < 0) return nullptr;
    }
    return d;
  }
};

// An entry's keys, which are also the keys read from a sentence.
enum EntryKey { E_SENTENCE, E_TEXT, E_START, E_END, E_SPK, E_TIMESTAMP, E_COUNT };

// An entry: six keys, whose insertion would make the dict resize at the
// sixth. It is copied instead from a dict of its keys holding the usual
// values ("" for texts, 0 for times and speakers, None for the timestamps),
// which gives the table inserting them gives, and only the values that are
// not the very objects the copy already holds are set. The template is the
// module's own and never handed out.
struct EntryShape {
  PyObject* keys[E_COUNT];
  PyObject* held[E_COUNT];
  PyObject* tmpl;  // made on first use; kept for the process

  Ref build(PyObject* const* values) noexcept {
    if (!tmpl) {
      Ref fresh = Ref::steal(PyDict_New());
      if (!fresh) return nullptr;
      for (int i = 0; i < E_COUNT; ++i) {
        if (PyDict_SetItem(fresh.borrow(), keys[i], held[i]) < 0) return nullptr;
      }
      tmpl = fresh.release();
    }
    Ref d = Ref::steal(PyDict_Copy(tmpl));
    if (!d) return nullptr;
    for (int i = 0; i < E_COUNT; ++i) {
      if (values[i] != held[i] && PyDict_SetItem(d.borrow(), keys[i], values[i]) < 0)
        return nullptr;
    }
    return d;
  }
};

// The keys of a result read before any code can run, in that order.
enum ResultKey { R_TEXT, R_LANGUAGE, R_SENTENCE_INFO, R_COUNT };

// A record's keys: text and language, then sentence_info and timestamp where
// present, indexed by RECORD_SENTENCES | RECORD_TIMESTAMP.
enum : unsigned { RECORD_SENTENCES = 1, RECORD_TIMESTAMP = 2 };

struct Shapes {
  EntryShape entry;
  RecordShape records[4];
  PyObject* result_keys[R_COUNT];
};

Shapes& shapes() noexcept {
  static Shapes s = [] {
    Shapes made{};
    made.entry = {{N.sentence, N.text, N.start, N.end, N.spk, N.timestamp},
                  {N.empty, N.empty, N.int_0, N.int_0, N.int_0, Py_None},
                  nullptr};
    for (unsigned which = 0; which < 4; ++which) {
      RecordShape& r = made.records[which];
      r.keys[r.n++] = N.text;
      r.keys[r.n++] = N.language;
      if (which & RECORD_SENTENCES) r.keys[r.n++] = N.sentence_info;
      if (which & RECORD_TIMESTAMP) r.keys[r.n++] = N.timestamp;
    }
    made.result_keys[R_TEXT] = N.text;
    made.result_keys[R_LANGUAGE] = N.language;
    made.result_keys[R_SENTENCE_INFO] = N.sentence_info;
    return made;
  }();
  return s;
}

// The entry of a sentence read key by key, in the order dict.get would be
// called. `text` is the sentence's "text", read already.
Ref convert_sentence_by_keys(PyObject* element, Ref text) noexcept {
  int usable = PyObject_IsTrue(text.borrow());
  if (usable < 0) return nullptr;
  if (!usable) {
    text = read(element, N.sentence, N.empty);
    if (!text) return nullptr;
  }
  Ref start = read(element, N.start, N.int_0);
  if (!start) return nullptr;
  Ref end = read(element, N.end, N.int_0);
  if (!end) return nullptr;
  Ref spk = read(element, N.spk, N.int_0);
  if (!spk) return nullptr;
  Ref timestamp = read_timestamp(element);
  if (!timestamp) return nullptr;
  PyObject* const values[E_COUNT] = {text.borrow(), text.borrow(), start.borrow(),
                                     end.borrow(),  spk.borrow(),  timestamp.borrow()};
  return shapes().entry.build(values);
}

// A sentence whose six keys are read at once, or key by key where code may
// run in between.
Ref convert_sentence(PyObject* element) noexcept {
  EntryShape& entry = shapes().entry;
  PyObject* v[E_COUNT];
  if (PyDict_CheckExact(element) && read_all_borrowed<E_COUNT>(element, entry.keys, v)) {
    PyObject* text = v[E_TEXT] ? v[E_TEXT] : Py_None;
    // All six read at once is what reading them one by one gives only when
    // the text's truth test, which comes between, runs no code. Then no code
    // runs until the entry holds the values either, which are borrowed from
    // the sentence till then.
    int usable = plain_truth(text);
    if (usable >= 0) {
      PyObject* const sentence = usable ? text : v[E_SENTENCE] ? v[E_SENTENCE] : N.empty;
      Ref fresh;
      if (!v[E_TIMESTAMP]) {
        fresh = Ref::steal(PyList_New(0));
        if (!fresh) return nullptr;
      }
      PyObject* const values[E_COUNT] = {sentence,
                                         sentence,
                                         v[E_START] ? v[E_START] : N.int_0,
                                         v[E_END] ? v[E_END] : N.int_0,
                                         v[E_SPK] ? v[E_SPK] : N.int_0,
                                         v[E_TIMESTAMP] ? v[E_TIMESTAMP] : fresh.borrow()};
      return entry.build(values);
    }
    return convert_sentence_by_keys(element, Ref::newref(text));
  }
  Ref text = read(element, N.text, nullptr);
  if (!text) return nullptr;
  return convert_sentence_by_keys(element, std::move(text));
}

// One entry per element of a true "sentence_info", in iteration order, as a
// list made once all of them are.
Ref convert_sentences(PyObject* sentence_info) noexcept {
  PendingList entries;
  if (walk_live(sentence_info, [&](Py_ssize_t, PyObject* element) noexcept {
        Ref entry = convert_sentence(element);
        return entry ? entries.push(std::move(entry)) : -1;
      }) < 0)
    return nullptr;
  return entries.make();
}

Ref convert_result(PyObject* result) noexcept {
  // The three keys read in one walk stand for the reads one by one: no code
  // runs between them in an exact dict of exact-str keys. The timestamp is
  // read on its own, after the sentences, whose conversion may run code that
  // changes the result (and nothing of it is held meanwhile).
  Ref walked[R_COUNT];
  const bool at_once =
      PyDict_CheckExact(result) && read_all<R_COUNT>(result, shapes().result_keys, walked);
  auto value = [&](int k, PyObject* dflt) noexcept -> Ref {
    if (at_once) return walked[k] ? std::move(walked[k]) : Ref::newref(dflt ? dflt : Py_None);
    return read(result, shapes().result_keys[k], dflt);
  };
  Ref text = value(R_TEXT, N.empty);
  if (!text) return nullptr;
  Ref language = value(R_LANGUAGE, N.empty);
  if (!language) return nullptr;
  PyObject* values[4] = {text.borrow(), language.borrow()};
  int n = 2;
  unsigned which = 0;

  Ref sentence_info = value(R_SENTENCE_INFO, nullptr);
  if (!sentence_info) return nullptr;
  int has_sentences = plain_truth(sentence_info.borrow());
  if (has_sentences < 0) {
    has_sentences = PyObject_IsTrue(sentence_info.borrow());
    if (has_sentences < 0) return nullptr;
  }
  Ref entries;
  if (has_sentences) {
    entries = convert_sentences(sentence_info.borrow());
    if (!entries) return nullptr;
    values[n++] = entries.borrow();
    which |= RECORD_SENTENCES;
  }

  Ref timestamp = read(result, N.timestamp, nullptr);
  if (!timestamp) return nullptr;
  int has_timestamp = plain_truth(timestamp.borrow());
  if (has_timestamp < 0) {
    has_timestamp = PyObject_IsTrue(timestamp.borrow());
    if (has_timestamp < 0) return nullptr;
  }
  if (has_timestamp) {
    values[n++] = timestamp.borrow();
    which |= RECORD_TIMESTAMP;
  }
  return shapes().records[which].build(values);
}

}  // namespace

Ref convert_funasr_results(PyObject* funasr_results) noexcept {
  // Walked as its iterator walks it: a `get` may change the list. The list
  // of records is made once all of them are.
  PendingList records;
  if (walk_live(funasr_results, [&](Py_ssize_t, PyObject* result) noexcept {
        Ref record = convert_result(result);
        return record ? records.push(std::move(record)) : -1;
      }) < 0)
    return nullptr;
  return records.make();
}

}  // namespace zorvan
