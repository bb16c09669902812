// Implementation of the shared object operations.
#include "outside/pyops.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "outside/names.h"

namespace zorvan {

Ref getattr_or(PyObject* obj, PyObject* name, PyObject* dflt) noexcept {
  if (PyObject* v = inline_attr(obj, name)) return Ref::newref(v);
  PyObject* result = nullptr;
  int found = _PyObject_LookupAttr(obj, name, &result);
  if (found < 0) return nullptr;
  if (found == 0) return Ref::newref(dflt);
  return Ref::steal(result);
}

int hasattr(PyObject* obj, PyObject* name) noexcept {
  PyObject* result = nullptr;
  int found = _PyObject_LookupAttr(obj, name, &result);
  Py_XDECREF(result);
  return found;
}

Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args) noexcept {
  PyObject* stack[8];
  size_t n = 0;
  stack[n++] = obj;
  for (PyObject* a : args) stack[n++] = a;
  return vectorcall_method(name, stack, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

Ref call(PyObject* callable, std::initializer_list<PyObject*> args) noexcept {
  PyObject* stack[9];
  size_t n = 1;
  for (PyObject* a : args) stack[n++] = a;
  return Ref::steal(PyObject_Vectorcall(callable, stack + 1,
                                        (n - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

Ref call_with_kwargs_copy(PyObject* callable, PyObject* kwargs) noexcept {
  Ref copy = Ref::steal(PyDict_Copy(kwargs));
  if (!copy) return nullptr;
  Ref empty = Ref::steal(PyTuple_New(0));
  if (!empty) return nullptr;
  return Ref::steal(PyObject_Call(callable, empty.borrow(), copy.borrow()));
}

namespace {
// Texts of the numbers formatted lately (the cache key's fields repeat on
// every request): the same text object comes back for the same value.
struct NumberText {
  PyTypeObject* type;  // &PyFloat_Type or &PyLong_Type; null: empty slot
  std::uint64_t bits;
  PyObject* text;
};
NumberText g_number_texts[8];

Ref number_text(PyObject* value, PyTypeObject* type, std::uint64_t bits) noexcept {
  NumberText& slot = g_number_texts[((bits * 0x9E3779B97F4A7C15ull) >> 61) ^
                                    (type == &PyFloat_Type ? 1u : 0u)];
  if (slot.type == type && slot.bits == bits) return Ref::newref(slot.text);
  Ref text = Ref::steal(PyObject_Str(value));
  if (!text) return nullptr;
  PyObject* old = slot.text;
  slot = {type, bits, Py_NewRef(text.borrow())};
  Py_XDECREF(old);
  return text;
}
}  // namespace

// For exactly str, int, float, bool and None, format(value) is str(value):
// their __format__ with an empty format spec is str.
Ref format_value(PyObject* value) noexcept {
  if (PyUnicode_CheckExact(value)) return Ref::newref(value);
  if (PyFloat_CheckExact(value)) {
    double d = PyFloat_AS_DOUBLE(value);
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return number_text(value, &PyFloat_Type, bits);
  }
  if (PyLong_CheckExact(value)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return Ref::steal(PyObject_Str(value));
    }
    return number_text(value, &PyLong_Type, static_cast<std::uint64_t>(v));
  }
  if (value == Py_None || PyBool_Check(value)) return Ref::steal(PyObject_Str(value));
  return Ref::steal(PyObject_Format(value, nullptr));
}

Ref concat(std::initializer_list<PyObject*> parts) noexcept {
  return Ref::steal(
      _PyUnicode_JoinArray(N.empty, const_cast<PyObject**>(parts.begin()), parts.size()));
}

Ref iter_for_unpack(PyObject* value) noexcept {
  Ref it = Ref::steal(PyObject_GetIter(value));
  if (it) return it;
  if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value)->tp_iter &&
      !PySequence_Check(value)) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                 Py_TYPE(value)->tp_name);
  }
  return nullptr;
}

Ref list_of(PyObject* const* items, Py_ssize_t n) noexcept {
  // PyList_New(n) zeroes its slots only to write over them here: the slots
  // are allocated as it allocates them and filled at once.
  Ref list = Ref::steal(PyList_New(0));
  if (!list || n == 0) return list;
  auto* slots = static_cast<PyObject**>(PyMem_Malloc(static_cast<size_t>(n) * sizeof(PyObject*)));
  if (!slots) {
    PyErr_NoMemory();
    return nullptr;
  }
  std::copy(items, items + n, slots);
  auto* op = reinterpret_cast<PyListObject*>(list.borrow());
  op->ob_item = slots;
  op->allocated = n;
  Py_SET_SIZE(op, n);
  return list;
}

int check_list_or_none(PyObject* value) noexcept {
  if (value == Py_None || PyList_CheckExact(value)) return 0;
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "list", Py_TYPE(value)->tp_name);
  return -1;
}

namespace {
// type(obj).name as the interpreter looks special methods up: on the type.
// Null without an exception when the type has no such attribute. A method
// descriptor comes back unbound with `unbound` set; anything else is bound
// to obj through its __get__, as the interpreter binds it.
Ref lookup_special(PyObject* obj, PyObject* name, bool& unbound) noexcept {
  unbound = false;
  PyObject* attr = _PyType_Lookup(Py_TYPE(obj), name);
  if (!attr) return nullptr;
  if (PyType_HasFeature(Py_TYPE(attr), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
    unbound = true;
    return Ref::newref(attr);
  }
  descrgetfunc get = Py_TYPE(attr)->tp_descr_get;
  if (!get) return Ref::newref(attr);
  return Ref::steal(get(attr, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
}

// Managers whose __enter__ and __exit__ are built-in methods fixed for good:
// the type is immutable, so nothing can be assigned on it, and it holds both
// in its own dictionary, the first its MRO consults, so whatever becomes of
// its bases the type lookups of the with statement can never answer
// anything else. A threading lock is the common one. Their C functions are
// called directly, with the arguments, convention, recursion guard and
// result check the descriptor's own call uses: nothing tells the two apart.
struct FixedManager {
  PyTypeObject* type;  // strong references, kept for the life of the process
  PyObject* enter;
  PyObject* exit;
};
constexpr int kFixedManagers = 4;
FixedManager g_fixed[kFixedManagers];

// The calling conventions a direct call handles; anything else (and a
// convention that refuses the arguments the protocol passes) stays generic.
bool directly_callable(PyObject* attr, PyTypeObject* type, bool takes_three) noexcept {
  if (!attr || !Py_IS_TYPE(attr, &PyMethodDescr_Type)) return false;
  if (!PyType_IsSubtype(type, PyDescr_TYPE(attr))) return false;
  switch (reinterpret_cast<PyMethodDescrObject*>(attr)->d_method->ml_flags & ~METH_COEXIST) {
    case METH_NOARGS:
      return !takes_three;
    case METH_VARARGS:
    case METH_VARARGS | METH_KEYWORDS:
    case METH_FASTCALL:
    case METH_FASTCALL | METH_KEYWORDS:
      return true;
    default:
      return false;
  }
}

// The fixed methods of `type`, or null when it has none (or no slot is
// left to remember them in). Looking runs no Python code: a type's
// dictionary has str keys only.
const FixedManager* fixed_manager(PyTypeObject* type) noexcept {
  int i = 0;
  for (; i < kFixedManagers && g_fixed[i].type; ++i) {
    if (g_fixed[i].type == type) return &g_fixed[i];
  }
  if (i == kFixedManagers || !PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE)) return nullptr;
  PyObject* mro = type->tp_mro;
  if (!mro || !PyTuple_Check(mro) || PyTuple_GET_SIZE(mro) < 1 ||
      PyTuple_GET_ITEM(mro, 0) != reinterpret_cast<PyObject*>(type))
    return nullptr;
  Ref dict = Ref::steal(PyType_GetDict(type));
  if (!dict || !PyDict_CheckExact(dict.borrow())) return nullptr;
  PyObject* enter = PyDict_GetItemWithError(dict.borrow(), N.dunder_enter);
  PyObject* exit = enter ? PyDict_GetItemWithError(dict.borrow(), N.dunder_exit) : nullptr;
  if (!exit) {
    // A str key cannot make the lookup fail; should it, the generic path
    // asks again and meets the error itself.
    if (PyErr_Occurred()) PyErr_Clear();
    return nullptr;
  }
  if (!directly_callable(enter, type, false) || !directly_callable(exit, type, true))
    return nullptr;
  g_fixed[i] = {reinterpret_cast<PyTypeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(type))),
                Py_NewRef(enter), Py_NewRef(exit)};
  return &g_fixed[i];
}

// (None, None, None), the arguments of __exit__ after a body that finished.
// One tuple serves every call while nobody else holds it; a callee that
// keeps its arguments keeps that one, and the next call gets a new one, as
// it would from the descriptor's call. (A tuple freed and made again may
// come back at the same address anyway.)
PyObject* g_no_exception = nullptr;

Ref no_exception_args() noexcept {
  if (!g_no_exception || Py_REFCNT(g_no_exception) != 1) {
    PyObject* fresh = PyTuple_Pack(3, Py_None, Py_None, Py_None);
    if (!fresh) return nullptr;
    Py_XSETREF(g_no_exception, fresh);
  }
  return Ref::newref(g_no_exception);
}

// The arguments as a tuple of their own.
Ref args_tuple(PyObject* const* args, Py_ssize_t nargs) noexcept {
  if (nargs == 3 && args[0] == Py_None && args[1] == Py_None && args[2] == Py_None)
    return no_exception_args();
  Ref tuple = Ref::steal(PyTuple_New(nargs));
  if (!tuple) return nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.borrow(), i, Py_NewRef(args[i]));
  return tuple;
}

// descr(self, *args) for a method accepted by directly_callable: what the
// method descriptor's vectorcall does, less the lookup and dispatch.
Ref call_fixed(PyObject* descr, PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(descr)->d_method;
  const int convention = def->ml_flags & ~METH_COEXIST;
  auto fn = reinterpret_cast<void (*)(void)>(def->ml_meth);
  Ref tuple;
  if (convention & METH_VARARGS) {
    tuple = args_tuple(args, nargs);
    if (!tuple) return nullptr;
  }
  if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
  PyObject* result = nullptr;
  switch (convention) {
    case METH_NOARGS:
      result = reinterpret_cast<PyCFunction>(fn)(self, nullptr);
      break;
    case METH_VARARGS:
      result = reinterpret_cast<PyCFunction>(fn)(self, tuple.borrow());
      break;
    case METH_VARARGS | METH_KEYWORDS:
      result = reinterpret_cast<PyCFunctionWithKeywords>(fn)(self, tuple.borrow(), nullptr);
      break;
    case METH_FASTCALL:
      result = reinterpret_cast<_PyCFunctionFast>(fn)(self, args, nargs);
      break;
    case METH_FASTCALL | METH_KEYWORDS:
      result = reinterpret_cast<_PyCFunctionFastWithKeywords>(fn)(self, args, nargs, nullptr);
      break;
  }
  tuple.reset();
  Py_LeaveRecursiveCall();
  return Ref::steal(_Py_CheckFunctionResult(PyThreadState_Get(), descr, result, nullptr));
}

int refuse_manager(PyObject* manager, const char* missing) noexcept {
  if (PyErr_Occurred()) return -1;
  PyErr_Format(PyExc_TypeError,
               "'%.200s' object does not support the context manager protocol%s",
               Py_TYPE(manager)->tp_name, missing);
  return -1;
}
}  // namespace

int WithBlock::enter(PyObject* manager) noexcept {
  if (const FixedManager* fixed = fixed_manager(Py_TYPE(manager))) {
    Ref held = Ref::newref(manager);
    PyObject* none[1] = {nullptr};
    if (!call_fixed(fixed->enter, manager, none, 0)) return -1;
    exit_ = Ref::newref(fixed->exit);
    manager_ = std::move(held);
    direct_ = true;
    return 0;
  }
  bool enter_unbound = false;
  bool exit_unbound = false;
  Ref enter_fn = lookup_special(manager, N.dunder_enter, enter_unbound);
  if (!enter_fn) return refuse_manager(manager, "");
  Ref exit_fn = lookup_special(manager, N.dunder_exit, exit_unbound);
  if (!exit_fn) return refuse_manager(manager, " (missed __exit__ method)");
  Ref held = Ref::newref(manager);
  Ref entered = enter_unbound ? call(enter_fn.borrow(), {manager}) : call(enter_fn.borrow(), {});
  if (!entered) return -1;
  exit_ = std::move(exit_fn);
  if (exit_unbound) manager_ = std::move(held);
  return 0;
}

Ref WithBlock::call_exit(PyObject* type, PyObject* value, PyObject* tb) noexcept {
  Ref exit_fn = std::move(exit_);
  Ref manager = std::move(manager_);
  if (direct_) {
    PyObject* args[3] = {type, value, tb};
    return call_fixed(exit_fn.borrow(), manager.borrow(), args, 3);
  }
  if (manager) return call(exit_fn.borrow(), {manager.borrow(), type, value, tb});
  return call(exit_fn.borrow(), {type, value, tb});
}

int WithBlock::exit(bool ok) noexcept {
  if (!exit_) return ok ? 0 : -1;
  if (ok) {
    Ref r = call_exit(Py_None, Py_None, Py_None);
    return r ? 0 : -1;
  }
  // The body's exception is being handled while __exit__ runs, as in a with
  // statement: it becomes the context of anything __exit__ raises.
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  Ref tb = Ref::steal(PyException_GetTraceback(exc.borrow()));
  Ref r;
  {
    HandlingScope handling(exc.borrow());
    r = call_exit(reinterpret_cast<PyObject*>(Py_TYPE(exc.borrow())), exc.borrow(),
                  tb ? tb.borrow() : Py_None);
  }
  if (!r) return -1;
  int suppress = PyObject_IsTrue(r.borrow());
  if (suppress < 0) return -1;
  if (suppress) return 0;
  PyErr_SetRaisedException(exc.release());
  return -1;
}

WithBlock::~WithBlock() {
  // A block left without exit() (never on purpose) still releases the
  // manager, keeping whatever exception is pending.
  if (exit_) {
    PyObject* pending = PyErr_GetRaisedException();
    Ref r = call_exit(Py_None, Py_None, Py_None);
    if (!r) PyErr_WriteUnraisable(nullptr);
    PyErr_SetRaisedException(pending);
  }
}

}  // namespace zorvan
