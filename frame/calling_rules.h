// How every method takes its arguments: matching, defaults, conversions,
// exact-type tests and the result check, as one vectorcall entry per method.
#pragma once
#include "frame/function.h"
#include "capi/calls.h"

#include <array>
#include <utility>

namespace zorvan {

// What a method body receives once its arguments are accepted.
struct CallArgs {
  PyObject* self;       // self or cls; nullptr for a static method
  PyObject* const* v;   // the parameters after self, all filled, converted
  double real;          // the real-number parameter, if the method has one
  bool truth;           // the truth-value parameter, if the method has one
  PyObject* kwargs;     // collected keywords (a new dict) or nullptr
  PyObject* klass;      // the defining class, for zero-argument super()
};

using Body = PyObject* (*)(const CallArgs&) noexcept;

namespace rules {

// Failure texts, built only on the failure path. All return nullptr.
PyObject* wrong_count(const char* name, bool exact, bool too_many, Py_ssize_t expected,
                      Py_ssize_t given) noexcept;
PyObject* keywords_not_strings(const char* name) noexcept;
PyObject* multiple_values(const char* name, PyObject* keyword) noexcept;
PyObject* unexpected_keyword(const char* name, PyObject* keyword) noexcept;
PyObject* wrong_type(const char* param, const char* expected, PyObject* got) noexcept;

// Index of `keyword` among names[from:], by identity first, then equality;
// -1 when absent, -2 with an exception set.
Py_ssize_t find_keyword(PyObject* names, Py_ssize_t from, PyObject* keyword) noexcept;

// Whether `keyword` names the implicit first parameter: "self", or "cls" for
// a class method. Asked only of keywords that name no other parameter.
bool names_implicit(Kind kind, PyObject* keyword) noexcept;

// Applies one conversion in place; `owned` keeps a converted object alive.
// Returns -1 with an exception set.
int convert(const ParamSpec& p, PyObject*& slot, Ref& owned, double& real,
            bool& truth) noexcept;
// The exact-type test of one parameter. -1 with an exception set.
int check_type(const ParamSpec& p, PyObject* value) noexcept;

// Parameter J of a method, with the rule known when the module is built:
// the common cases are decided inline, the rest (and every failure) goes to
// convert() and check_type() above.
template <const MethodShape& S, int J>
inline int convert_at(PyObject** slot, Ref* owned, double& real, bool& truth) noexcept {
  constexpr Rule rule = S.params[J].rule;
  if constexpr (rule == Rule::Int) {
    if (PyLong_CheckExact(slot[J])) return 0;
  } else if constexpr (rule == Rule::Truth) {
    if (slot[J] == Py_True) {
      truth = true;
      return 0;
    }
    if (slot[J] == Py_False || slot[J] == Py_None) {
      truth = false;
      return 0;
    }
  } else if constexpr (rule != Rule::Real) {
    return 0;
  }
  return convert(S.params[J], slot[J], owned[J], real, truth);
}

template <const MethodShape& S, int J>
inline int check_at(PyObject* const* slot) noexcept {
  constexpr Rule rule = S.params[J].rule;
  PyObject* v = slot[J];
  if constexpr (rule == Rule::Str) {
    if (PyUnicode_CheckExact(v)) return 0;
  } else if constexpr (rule == Rule::StrOrNone) {
    if (v == Py_None || PyUnicode_CheckExact(v)) return 0;
  } else if constexpr (rule == Rule::Dict) {
    if (PyDict_CheckExact(v)) return 0;
  } else if constexpr (rule == Rule::List) {
    if (PyList_CheckExact(v)) return 0;
  } else if constexpr (rule == Rule::BoolOrNone) {
    if (v == Py_None || PyBool_Check(v)) return 0;
  } else {
    return 0;  // any object, and the converted rules: nothing left to test
  }
  return check_type(S.params[J], v);
}

// In parameter order, stopping at the first failure.
template <const MethodShape& S, int... J>
inline int convert_all([[maybe_unused]] PyObject** slot, [[maybe_unused]] Ref* owned,
                       double& real, bool& truth, std::integer_sequence<int, J...>) noexcept {
  int rc = 0;
  (void)((((rc = convert_at<S, J>(slot, owned, real, truth)) == 0) && ...));
  return rc;
}

template <const MethodShape& S, int... J>
inline int check_all([[maybe_unused]] PyObject* const* slot,
                     std::integer_sequence<int, J...>) noexcept {
  int rc = 0;
  (void)((((rc = check_at<S, J>(slot)) == 0) && ...));
  return rc;
}

}  // namespace rules

// Method-specific shape, known when the module is built.
template <const MethodShape& S, Body B, bool CheckListResult>
PyObject* entry(PyObject* callable, PyObject* const* args, size_t nargsf,
                PyObject* kwnames) noexcept {
  constexpr int implicit = S.kind == Kind::Static ? 0 : 1;
  constexpr int np = S.nparams;
  constexpr Py_ssize_t max_pos = implicit + np;
  constexpr bool exact = S.nrequired == S.nparams;
  auto* f = reinterpret_cast<FunctionObject*>(callable);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);

  if (nargs > max_pos) return rules::wrong_count(S.name, exact, true, max_pos, nargs);

  std::array<PyObject*, np + 1> slot{};  // parameters after self (+1: never empty)
  std::array<Ref, np + 1> owned;
  for (Py_ssize_t i = implicit; i < nargs; ++i) slot[i - implicit] = args[i];
  const Py_ssize_t filled = nargs > implicit ? nargs - implicit : 0;
  // Self (or cls) is the first positional parameter; a call through the class
  // may name it by keyword instead.
  PyObject* self = implicit && nargs > 0 ? args[0] : nullptr;

  Ref kwargs;
  if constexpr (S.extra == Extra::Collect) {
    kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return nullptr;
  }
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      PyObject* value = args[nargs + k];
      if (!PyUnicode_Check(key)) return rules::keywords_not_strings(S.name);
      Py_ssize_t j = rules::find_keyword(f->param_names, filled, key);
      if (j == -2) return nullptr;
      if (j >= 0) {
        if (slot[j]) return rules::multiple_values(S.name, key);
        slot[j] = value;
        continue;
      }
      if (filled > 0) {
        Py_ssize_t earlier = rules::find_keyword(f->param_names, 0, key);
        if (earlier == -2) return nullptr;
        if (earlier >= 0 && earlier < filled) return rules::multiple_values(S.name, key);
      }
      if constexpr (implicit) {
        if (rules::names_implicit(S.kind, key)) {
          if (self) return rules::multiple_values(S.name, key);
          self = value;
          continue;
        }
      }
      if constexpr (S.extra == Extra::Collect) {
        if (PyDict_SetItem(kwargs.borrow(), key, value) < 0) return nullptr;
      } else if constexpr (S.extra == Extra::Refuse) {
        return rules::unexpected_keyword(S.name, key);
      }
    }
  }

  if constexpr (implicit) {
    if (!self) return rules::wrong_count(S.name, exact, false, implicit + S.nrequired, 0);
  }
  for (int j = 0; j < S.nrequired; ++j) {
    if (!slot[j]) return rules::wrong_count(S.name, exact, false, implicit + S.nrequired,
                                            implicit + j);
  }
  for (int j = S.nrequired; j < np; ++j) {
    if (!slot[j]) slot[j] = PyTuple_GET_ITEM(f->defaults, j - S.nrequired);
  }

  double real = 0.0;
  bool truth = false;
  if (rules::convert_all<S>(slot.data(), owned.data(), real, truth,
                            std::make_integer_sequence<int, np>{}) < 0)
    return nullptr;
  if (rules::check_all<S>(slot.data(), std::make_integer_sequence<int, np>{}) < 0)
    return nullptr;

  CallArgs call{self, slot.data(), real, truth, kwargs.borrow(),
                f->klass};
  Ref result = Ref::steal(B(call));
  if constexpr (CheckListResult) {
    if (result && check_list_or_none(result.borrow()) < 0) return nullptr;
  }
  return result.release();
}

}  // namespace zorvan
