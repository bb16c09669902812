// The module's function type: a Python-function-like object with vectorcall.
#pragma once
#include "capi/ref.h"

#include <cstdint>

namespace zorvan {

// How a parameter is accepted (conversions first, exact-type tests after).
enum class Rule : std::uint8_t { Any, Str, StrOrNone, Dict, List, BoolOrNone, Int, Real, Truth };
// What happens to keywords that name no parameter.
enum class Extra : std::uint8_t { Refuse, Collect, Drop };
// How the function is wrapped in its class.
enum class Kind : std::uint8_t { Instance, Class, Static };

struct ParamSpec {
  const char* name;
  const char* annotation;  // nullptr: not annotated
  Rule rule;
};

// What a method is, fixed when the module is built. Defaults are objects and
// are made at exec (see frame/method_table.cpp).
struct MethodShape {
  const char* name;
  const char* qualname;
  const char* doc;
  Kind kind;
  Extra extra;
  const ParamSpec* params;  // after self or cls
  int nparams;
  int nrequired;                  // leading parameters without a default
  const char* return_annotation;  // nullptr: none
};

// A shape with the vectorcall entry made for it.
struct MethodSpec : MethodShape {
  vectorcallfunc entry;
};

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  const MethodSpec* method;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* defaults;     // tuple or None
  PyObject* annotations;  // dict
  PyObject* param_names;  // tuple of interned names, after self or cls
  PyObject* klass;        // the class zero-argument super() resolves against
  PyObject* dict;
  PyObject* signature;  // inspect.Signature, made on first request
  PyObject* weakreflist;
};

// Creates the type once per process. -1 with an exception set.
int init_function_type() noexcept;
PyTypeObject* function_type() noexcept;

// A new function object for `method` with its defaults (a tuple, or null for
// none). The annotations and names come from the method.
Ref make_function(const MethodSpec& method, PyObject* defaults) noexcept;

// Binds the class that zero-argument super() inside the function uses.
void bind_defining_class(PyObject* function, PyObject* klass) noexcept;

}  // namespace zorvan
