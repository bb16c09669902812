// The failure texts, conversions and type tests shared by every entry.
#include "frame/calling_rules.h"

#include "capi/calls.h"
#include "capi/names.h"

#include <cstring>

namespace zorvan::rules {

// `exact` outranks `too_many`: for a method without optional parameters, entry() reports too few
// and too many alike as "exactly". With expected 2, given 1 and both flags false, the text reads
// "takes at least 2 positional arguments (1 given)".
PyObject* wrong_count(const char* name, bool exact, bool too_many, Py_ssize_t expected,
                      Py_ssize_t given) noexcept {
  const char* bound = exact ? "exactly" : (too_many ? "at most" : "at least");
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               name, bound, expected, expected == 1 ? "" : "s", given);
  return nullptr;
}

PyObject* keywords_not_strings(const char* name) noexcept {
  PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", name);
  return nullptr;
}

// %U needs a str object, so the key must be checked beforehand; entry() does that before it looks
// the key up.
PyObject* multiple_values(const char* name, PyObject* keyword) noexcept {
  PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", name,
               keyword);
  return nullptr;
}

PyObject* unexpected_keyword(const char* name, PyObject* keyword) noexcept {
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name, keyword);
  return nullptr;
}

namespace {
constexpr const char* subclass_note =
    "Instances of subclasses of built-in types are not accepted for typed arguments; "
    "pass an object of exactly the expected type.";

// Keeps text away from PyNumber_Long, which would parse it: the str "12" has no nb_int and is
// refused here. A complex passes, so its TypeError comes from PyNumber_Long itself.
bool has_numeric_protocol(PyObject* obj) noexcept {
  PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
  if (nb && (nb->nb_index || nb->nb_int || nb->nb_float)) return true;
  return PyComplex_Check(obj);
}

// The length of the first `n` bytes of `text` without a UTF-8 character
// they end in the middle of: the start of a sequence of two to four bytes
// with fewer of its continuation bytes than it announces.
[[maybe_unused]] size_t without_cut_character(const char* text, size_t n) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t lead = n;
  while (lead > 0 && n - lead < 3 && (bytes[lead - 1] & 0xC0) == 0x80) --lead;
  if (lead == 0) return n;
  const unsigned char first = bytes[lead - 1];
  const size_t length = first >= 0xF5 ? 1 : first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
  return length > n - lead + 1 ? lead - 1 : n;
}

// Appends at most `limit` bytes of `text`, as a "%.<limit>s" of
// PyUnicode_FromFormat takes them. Where the limit cuts a UTF-8 character,
// interpreters before 3.14 decode its first bytes as one replacement
// character (which the decoding of the whole text does too); from 3.14 they
// leave the cut character out.
char* put(char* at, const char* text, size_t limit) noexcept {
  size_t n = strnlen(text, limit);
#if PY_VERSION_HEX >= 0x030E0000
  if (n == limit && text[n] != '\0') n = without_cut_character(text, n);
#endif
  std::memcpy(at, text, n);
  return at + n;
}

// Appends a literal's bytes.
template <size_t Size>
char* put(char* at, const char (&literal)[Size]) noexcept {
  std::memcpy(at, literal, Size - 1);
  return at + Size - 1;
}

// "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", its
// parts laid out in bytes and decoded once. The parameter and type names are
// ours and ASCII; the type's name is UTF-8, and where 200 bytes end in the
// middle of a character that character is replaced, as FromFormat does.
Ref refusal_text(const char* param, const char* expected, const char* got) noexcept {
  char text[3 * 200 + 64];
  char* at = text;
  at = put(at, "Argument '");
  at = put(at, param, 200);
  at = put(at, "' has incorrect type (expected ");
  at = put(at, expected, 200);
  at = put(at, ", got ");
  at = put(at, got, 200);
  *at++ = ')';
  return Ref::steal(PyUnicode_DecodeUTF8(text, at - text, "replace"));
}

PyObject* type_error(const char* param, const char* expected, PyObject* got,
                     bool subclass) noexcept {
  Ref message = refusal_text(param, expected, Py_TYPE(got)->tp_name);
  if (!message) return nullptr;
  if (!subclass) {
    PyErr_SetObject(PyExc_TypeError, message.borrow());
    return nullptr;
  }
  Ref exc = call(PyExc_TypeError, {message.borrow()});
  if (!exc) return nullptr;
  Ref note = Ref::steal(PyUnicode_FromString(subclass_note));
  if (!note) return nullptr;
  if (!call_method(exc.borrow(), N.add_note, {note.borrow()})) return nullptr;
  return raise_instance(std::move(exc));
}
}  // namespace

PyObject* wrong_type(const char* param, const char* expected, PyObject* got) noexcept {
  return type_error(param, expected, got, false);
}

Py_ssize_t find_keyword(PyObject* names, Py_ssize_t from, PyObject* keyword) noexcept {
  const Py_ssize_t n = PyTuple_GET_SIZE(names);
  // Identity is tried over the whole range first, because fill_from_method() interns the parameter
  // names and keywords in calls usually are interned too. The result indexes the full tuple:
  // searching from 1 for the last of three names gives 2.
  for (Py_ssize_t j = from; j < n; ++j) {
    if (PyTuple_GET_ITEM(names, j) == keyword) return j;
  }
  for (Py_ssize_t j = from; j < n; ++j) {
    int eq = PyUnicode_Compare(PyTuple_GET_ITEM(names, j), keyword);
    // PyUnicode_Compare returns -1 both for "less" and for failure, so the error indicator has to
    // decide.
    if (eq == -1 && PyErr_Occurred()) return -2;
    if (eq == 0) return j;
  }
  return -1;
}

bool names_implicit(Kind kind, PyObject* keyword) noexcept {
  return PyUnicode_CompareWithASCIIString(keyword, kind == Kind::Class ? "cls" : "self") == 0;
}

int convert(const ParamSpec& p, PyObject*& slot, Ref& owned, double& real, bool& truth) noexcept {
  switch (p.rule) {
    case Rule::Int: {
      // True is an int but not an exact one, so it goes on to PyNumber_Long and becomes the plain
      // int 1.
      if (PyLong_CheckExact(slot)) return 0;
      if (!has_numeric_protocol(slot)) {
        wrong_type(p.name, "int", slot);
        return -1;
      }
      // `owned` holds the new reference and the slot merely borrows it; entry() keeps its owners
      // alive until the body has returned.
      owned = Ref::steal(PyNumber_Long(slot));
      if (!owned) return -1;
      slot = owned.borrow();
      return 0;
    }
    case Rule::Real: {
      real = PyFloat_CheckExact(slot) ? PyFloat_AS_DOUBLE(slot) : PyFloat_AsDouble(slot);
      // -1.0 is also a legitimate value, so it counts as failure only with an exception set.
      if (real == -1.0 && PyErr_Occurred()) return -1;
      return 0;
    }
    case Rule::Truth: {
      if (slot == Py_True) {
        truth = true;
      } else if (slot == Py_False || slot == Py_None) {
        truth = false;
      } else {
        int t = PyObject_IsTrue(slot);
        if (t < 0) return -1;
        truth = t != 0;
      }
      return 0;
    }
    default:
      return 0;
  }
}

// entry() runs these tests after all conversions, so a failed conversion of a later parameter is
// reported before a wrong type in an earlier one.
int check_type(const ParamSpec& p, PyObject* value) noexcept {
  const char* expected = nullptr;
  bool exact = false;
  bool subclass = false;
  switch (p.rule) {
    case Rule::StrOrNone:
      if (value == Py_None) return 0;
      [[fallthrough]];
    case Rule::Str:
      expected = "str";
      exact = PyUnicode_CheckExact(value);
      subclass = PyUnicode_Check(value);
      break;
    case Rule::Dict:
      expected = "dict";
      exact = PyDict_CheckExact(value);
      subclass = PyDict_Check(value);
      break;
    case Rule::List:
      expected = "list";
      exact = PyList_CheckExact(value);
      subclass = PyList_Check(value);
      break;
    case Rule::BoolOrNone:
      if (value == Py_None) return 0;
      expected = "bool";
      exact = PyBool_Check(value);
      // bool cannot be subclassed, so a failure here never carries the subclass note.
      subclass = exact;
      break;
    default:
      return 0;
  }
  if (exact) return 0;
  type_error(p.name, expected, value, subclass);
  return -1;
}

}  // namespace zorvan::rules
