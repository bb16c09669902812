// Toolkit results to segment records: renaming and defaults, values passed through.
#include "adapter/adapter.h"

#include <utility>

#include "outside/names.h"
#include "outside/pyops.h"

namespace zorvan {

namespace {

// obj.get(key) or obj.get(key, dflt). An exact dict answers from its table,
// which is exactly what dict.get does; anything else has its `get` called.
// `dflt` may be null: the one-argument form.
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

// The keys of a sentence that are read, in reading order.
enum SentenceKey { K_TEXT, K_SENTENCE, K_START, K_END, K_SPK, K_TIMESTAMP, K_COUNT };

// The values of an exact dict under the sentence keys, taken in one pass
// over its entries instead of a lookup per key. Only when every key the dict
// holds is an interned exact str: equal interned strings are one object, so
// a key not met by identity is not there, and no comparison runs Python
// code, just as none runs in the lookups. False otherwise (nothing taken).
bool scan_sentence(PyObject* element, Ref (&values)[K_COUNT]) noexcept {
  PyObject* const keys[K_COUNT] = {N.text, N.sentence, N.start, N.end, N.spk, N.timestamp};
  PyObject* found[K_COUNT] = {};
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(element, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key) || !PyUnicode_CHECK_INTERNED(key)) return false;
    for (int i = 0; i < K_COUNT; ++i) {
      if (key == keys[i]) {
        found[i] = value;
        break;
      }
    }
  }
  for (int i = 0; i < K_COUNT; ++i) {
    if (found[i]) values[i] = Ref::newref(found[i]);
  }
  return true;
}

// A value whose truth test runs no Python code.
bool plain_truth(PyObject* v) noexcept {
  return v == Py_None || PyBool_Check(v) || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) ||
         PyFloat_CheckExact(v) || PyList_CheckExact(v) || PyTuple_CheckExact(v) ||
         PyDict_CheckExact(v);
}

// Sized for its six keys up front: a dict grown key by key is resized at
// the sixth.
Ref new_entry(PyObject* sentence_text) noexcept {
  Ref entry = Ref::steal(_PyDict_NewPresized(6));
  if (!entry) return nullptr;
  if (PyDict_SetItem(entry.borrow(), N.sentence, sentence_text) < 0 ||
      PyDict_SetItem(entry.borrow(), N.text, sentence_text) < 0)
    return nullptr;
  return entry;
}

// The entry from scanned values: the same reads and defaults as below.
Ref entry_from(Ref (&values)[K_COUNT]) noexcept {
  PyObject* text = values[K_TEXT] ? values[K_TEXT].borrow() : Py_None;
  int usable = PyObject_IsTrue(text);
  if (usable < 0) return nullptr;
  PyObject* sentence_text =
      usable ? text : (values[K_SENTENCE] ? values[K_SENTENCE].borrow() : N.empty);
  Ref entry = new_entry(sentence_text);
  if (!entry) return nullptr;
  const struct {
    SentenceKey index;
    PyObject* key;
  } numbers[] = {{K_START, N.start}, {K_END, N.end}, {K_SPK, N.spk}};
  for (const auto& n : numbers) {
    PyObject* value = values[n.index] ? values[n.index].borrow() : N.int_0;
    if (PyDict_SetItem(entry.borrow(), n.key, value) < 0) return nullptr;
  }
  Ref timestamp = values[K_TIMESTAMP] ? std::move(values[K_TIMESTAMP])
                                      : Ref::steal(PyList_New(0));
  if (!timestamp || PyDict_SetItem(entry.borrow(), N.timestamp, timestamp.borrow()) < 0)
    return nullptr;
  return entry;
}

Ref convert_sentence(PyObject* element) noexcept {
  // A text whose truth test could run code must be tested before the other
  // keys are read, as below; any other text allows reading them all at once.
  Ref values[K_COUNT];
  if (PyDict_CheckExact(element) && scan_sentence(element, values) &&
      (!values[K_TEXT] || plain_truth(values[K_TEXT].borrow())))
    return entry_from(values);

  Ref sentence_text = read(element, N.text, nullptr);
  if (!sentence_text) return nullptr;
  int usable = PyObject_IsTrue(sentence_text.borrow());
  if (usable < 0) return nullptr;
  if (!usable) {
    sentence_text = read(element, N.sentence, N.empty);
    if (!sentence_text) return nullptr;
  }
  Ref entry = new_entry(sentence_text.borrow());
  if (!entry) return nullptr;
  PyObject* const numeric_keys[] = {N.start, N.end, N.spk};
  for (PyObject* key : numeric_keys) {
    Ref value = read(element, key, N.int_0);
    if (!value || PyDict_SetItem(entry.borrow(), key, value.borrow()) < 0) return nullptr;
  }
  Ref timestamp = read_timestamp(element);
  if (!timestamp || PyDict_SetItem(entry.borrow(), N.timestamp, timestamp.borrow()) < 0)
    return nullptr;
  return entry;
}

int append_sentence(PyObject* entries, PyObject* element) noexcept {
  Ref entry = convert_sentence(element);
  if (!entry) return -1;
  return PyList_Append(entries, entry.borrow());
}

// One entry per element of a true "sentence_info", in order.
Ref convert_sentences(PyObject* sentence_info) noexcept {
  Ref entries = Ref::steal(PyList_New(0));
  if (!entries) return nullptr;
  if (PyList_CheckExact(sentence_info)) {
    // Walks the list as its iterator would: the length is read anew each
    // step, so a list that changes while it is read is seen as it is.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sentence_info); ++i) {
      Ref element = Ref::newref(PyList_GET_ITEM(sentence_info, i));
      if (append_sentence(entries.borrow(), element.borrow()) < 0) return nullptr;
    }
    return entries;
  }
  Ref it = Ref::steal(PyObject_GetIter(sentence_info));
  if (!it) return nullptr;
  while (Ref element = Ref::steal(PyIter_Next(it.borrow()))) {
    if (append_sentence(entries.borrow(), element.borrow()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return entries;
}

Ref convert_result(PyObject* result) noexcept {
  Ref record = Ref::steal(PyDict_New());
  if (!record) return nullptr;
  Ref text = read(result, N.text, N.empty);
  if (!text || PyDict_SetItem(record.borrow(), N.text, text.borrow()) < 0) return nullptr;
  Ref language = read(result, N.language, N.empty);
  if (!language || PyDict_SetItem(record.borrow(), N.language, language.borrow()) < 0)
    return nullptr;

  Ref sentence_info = read(result, N.sentence_info, nullptr);
  if (!sentence_info) return nullptr;
  int has_sentences = PyObject_IsTrue(sentence_info.borrow());
  if (has_sentences < 0) return nullptr;
  if (has_sentences) {
    Ref entries = convert_sentences(sentence_info.borrow());
    if (!entries || PyDict_SetItem(record.borrow(), N.sentence_info, entries.borrow()) < 0)
      return nullptr;
  }

  Ref timestamp = read(result, N.timestamp, nullptr);
  if (!timestamp) return nullptr;
  int has_timestamp = PyObject_IsTrue(timestamp.borrow());
  if (has_timestamp < 0) return nullptr;
  if (has_timestamp && PyDict_SetItem(record.borrow(), N.timestamp, timestamp.borrow()) < 0)
    return nullptr;
  return record;
}

}  // namespace

Ref convert_funasr_results(PyObject* funasr_results) noexcept {
  Ref records = Ref::steal(PyList_New(0));
  if (!records) return nullptr;
  // The toolkit's `get` may change the list under us: index and length are
  // checked on every step, and each result is held while it is read.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(funasr_results); ++i) {
    Ref result = Ref::newref(PyList_GET_ITEM(funasr_results, i));
    Ref record = convert_result(result.borrow());
    if (!record || PyList_Append(records.borrow(), record.borrow()) < 0) return nullptr;
  }
  return records;
}

}  // namespace zorvan
