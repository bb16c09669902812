// Toolkit results to segment records: renaming and defaults, values passed through.
#include "adapter/adapter.h"

#include "capi/calls.h"
#include "capi/names.h"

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

// dict[key] = value on a dict of our own. -1 with an exception set.
int put(PyObject* dict, PyObject* key, PyObject* value) noexcept {
  return PyDict_SetItem(dict, key, value);
}

Ref convert_sentence(PyObject* element) noexcept {
  Ref sentence_text = read(element, N.text, nullptr);
  if (!sentence_text) return nullptr;
  int usable = PyObject_IsTrue(sentence_text.borrow());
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

  Ref entry = Ref::steal(PyDict_New());
  if (!entry) return nullptr;
  PyObject* e = entry.borrow();
  if (put(e, N.sentence, sentence_text.borrow()) < 0 ||
      put(e, N.text, sentence_text.borrow()) < 0 || put(e, N.start, start.borrow()) < 0 ||
      put(e, N.end, end.borrow()) < 0 || put(e, N.spk, spk.borrow()) < 0 ||
      put(e, N.timestamp, timestamp.borrow()) < 0)
    return nullptr;
  return entry;
}

// One entry per element of a true "sentence_info", in iteration order.
Ref convert_sentences(PyObject* sentence_info) noexcept {
  Ref entries = Ref::steal(PyList_New(0));
  if (!entries) return nullptr;
  Ref it = Ref::steal(PyObject_GetIter(sentence_info));
  if (!it) return nullptr;
  while (Ref element = Ref::steal(PyIter_Next(it.borrow()))) {
    Ref entry = convert_sentence(element.borrow());
    if (!entry || PyList_Append(entries.borrow(), entry.borrow()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return entries;
}

Ref convert_result(PyObject* result) noexcept {
  Ref text = read(result, N.text, N.empty);
  if (!text) return nullptr;
  Ref language = read(result, N.language, N.empty);
  if (!language) return nullptr;
  Ref record = Ref::steal(PyDict_New());
  if (!record || put(record.borrow(), N.text, text.borrow()) < 0 ||
      put(record.borrow(), N.language, language.borrow()) < 0)
    return nullptr;

  Ref sentence_info = read(result, N.sentence_info, nullptr);
  if (!sentence_info) return nullptr;
  int has_sentences = PyObject_IsTrue(sentence_info.borrow());
  if (has_sentences < 0) return nullptr;
  if (has_sentences) {
    Ref entries = convert_sentences(sentence_info.borrow());
    if (!entries || put(record.borrow(), N.sentence_info, entries.borrow()) < 0) return nullptr;
  }

  // Read after the sentences: converting them may have run code that
  // changed the result.
  Ref timestamp = read(result, N.timestamp, nullptr);
  if (!timestamp) return nullptr;
  int has_timestamp = PyObject_IsTrue(timestamp.borrow());
  if (has_timestamp < 0) return nullptr;
  if (has_timestamp && put(record.borrow(), N.timestamp, timestamp.borrow()) < 0) return nullptr;
  return record;
}

}  // namespace

Ref convert_funasr_results(PyObject* funasr_results) noexcept {
  Ref records = Ref::steal(PyList_New(0));
  if (!records) return nullptr;
  // Walked as its iterator walks it: a `get` may change the list, so the
  // length is read anew on every step, and each result is held while it is
  // read.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(funasr_results); ++i) {
    Ref result = Ref::newref(PyList_GET_ITEM(funasr_results, i));
    Ref record = convert_result(result.borrow());
    if (!record || PyList_Append(records.borrow(), record.borrow()) < 0) return nullptr;
  }
  return records;
}

}  // namespace zorvan
