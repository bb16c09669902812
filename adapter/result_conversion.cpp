// Toolkit results to segment records: renaming and defaults, values passed through.
#include "adapter/adapter.h"

#include "capi/calls.h"
#include "capi/names.h"
#include "capi/dict_read.h"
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

// A record or entry: the keys it has, in order, and a dict of those keys
// (each mapped to None) to copy. Copying gives the table that inserting the
// keys one by one gives, without the insertions and the resize an entry's
// sixth key costs; each value is then set in place. The templates are the
// module's own and never handed out.
struct Shape {
  PyObject* keys[6];
  int n;
  PyObject* tmpl;  // made on first use; kept for the process

  Ref build(PyObject* const* values) noexcept {
    if (!tmpl) {
      Ref fresh = Ref::steal(PyDict_New());
      if (!fresh) return nullptr;
      for (int i = 0; i < n; ++i) {
        if (PyDict_SetItem(fresh.borrow(), keys[i], Py_None) < 0) return nullptr;
      }
      tmpl = fresh.release();
    }
    Ref d = Ref::steal(PyDict_Copy(tmpl));
    if (!d) return nullptr;
    for (int i = 0; i < n; ++i) {
      if (PyDict_SetItem(d.borrow(), keys[i], values[i]) < 0) return nullptr;
    }
    return d;
  }
};

// An entry's keys, which are also the keys read from a sentence.
enum EntryKey { E_SENTENCE, E_TEXT, E_START, E_END, E_SPK, E_TIMESTAMP, E_COUNT };

// A record's keys: text and language, then sentence_info and timestamp where
// present, indexed by RECORD_SENTENCES | RECORD_TIMESTAMP.
enum : unsigned { RECORD_SENTENCES = 1, RECORD_TIMESTAMP = 2 };

struct Shapes {
  Shape entry;
  Shape records[4];
};

Shapes& shapes() noexcept {
  static Shapes s = [] {
    Shapes made{};
    made.entry = {{N.sentence, N.text, N.start, N.end, N.spk, N.timestamp}, E_COUNT, nullptr};
    for (unsigned which = 0; which < 4; ++which) {
      Shape& r = made.records[which];
      r.keys[r.n++] = N.text;
      r.keys[r.n++] = N.language;
      if (which & RECORD_SENTENCES) r.keys[r.n++] = N.sentence_info;
      if (which & RECORD_TIMESTAMP) r.keys[r.n++] = N.timestamp;
    }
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

Ref convert_sentence(PyObject* element) noexcept {
  Shape& entry = shapes().entry;
  Ref v[E_COUNT];
  if (PyDict_CheckExact(element) && read_all(element, entry.keys, E_COUNT, v)) {
    PyObject* text = v[E_TEXT] ? v[E_TEXT].borrow() : Py_None;
    // All six read at once is what reading them one by one gives only when
    // the text's truth test, which comes between, runs no code.
    int usable = plain_truth(text);
    if (usable >= 0) {
      if (usable) v[E_SENTENCE] = Ref::newref(text);
      else if (!v[E_SENTENCE]) v[E_SENTENCE] = Ref::newref(N.empty);
      for (int k : {E_START, E_END, E_SPK}) {
        if (!v[k]) v[k] = Ref::newref(N.int_0);
      }
      if (!v[E_TIMESTAMP]) {
        v[E_TIMESTAMP] = Ref::steal(PyList_New(0));
        if (!v[E_TIMESTAMP]) return nullptr;
      }
      PyObject* const values[E_COUNT] = {v[E_SENTENCE].borrow(), v[E_SENTENCE].borrow(),
                                         v[E_START].borrow(),    v[E_END].borrow(),
                                         v[E_SPK].borrow(),      v[E_TIMESTAMP].borrow()};
      return entry.build(values);
    }
    return convert_sentence_by_keys(element, Ref::newref(text));
  }
  Ref text = read(element, N.text, nullptr);
  if (!text) return nullptr;
  return convert_sentence_by_keys(element, std::move(text));
}

// One entry per element of a true "sentence_info", in iteration order.
Ref convert_sentences(PyObject* sentence_info) noexcept {
  Ref entries = Ref::steal(PyList_New(0));
  if (!entries) return nullptr;
  if (walk_live(sentence_info, [&](Py_ssize_t, PyObject* element) noexcept {
        Ref entry = convert_sentence(element);
        return !entry || PyList_Append(entries.borrow(), entry.borrow()) < 0 ? -1 : 0;
      }) < 0)
    return nullptr;
  return entries;
}

Ref convert_result(PyObject* result) noexcept {
  Ref text = read(result, N.text, N.empty);
  if (!text) return nullptr;
  Ref language = read(result, N.language, N.empty);
  if (!language) return nullptr;
  PyObject* values[4] = {text.borrow(), language.borrow()};
  int n = 2;
  unsigned which = 0;

  Ref sentence_info = read(result, N.sentence_info, nullptr);
  if (!sentence_info) return nullptr;
  int has_sentences = PyObject_IsTrue(sentence_info.borrow());
  if (has_sentences < 0) return nullptr;
  Ref entries;
  if (has_sentences) {
    entries = convert_sentences(sentence_info.borrow());
    if (!entries) return nullptr;
    values[n++] = entries.borrow();
    which |= RECORD_SENTENCES;
  }

  // Read after the sentences: converting them may have run code that
  // changed the result.
  Ref timestamp = read(result, N.timestamp, nullptr);
  if (!timestamp) return nullptr;
  int has_timestamp = PyObject_IsTrue(timestamp.borrow());
  if (has_timestamp < 0) return nullptr;
  if (has_timestamp) {
    values[n++] = timestamp.borrow();
    which |= RECORD_TIMESTAMP;
  }
  return shapes().records[which].build(values);
}

}  // namespace

Ref convert_funasr_results(PyObject* funasr_results) noexcept {
  Ref records = Ref::steal(PyList_New(0));
  if (!records) return nullptr;
  // Walked as its iterator walks it: a `get` may change the list.
  if (walk_live(funasr_results, [&](Py_ssize_t, PyObject* result) noexcept {
        Ref record = convert_result(result);
        return !record || PyList_Append(records.borrow(), record.borrow()) < 0 ? -1 : 0;
      }) < 0)
    return nullptr;
  return records;
}

}  // namespace zorvan
