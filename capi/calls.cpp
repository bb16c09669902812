// Attribute reads, calls, unpacking, exception handling state and the with protocol.
#include "capi/calls.h"

#include "capi/names.h"
#include "capi/walk.h"

namespace zorvan {

namespace {

// The argument vector of a call: one spare slot in front, which a callee
// may borrow because PY_VECTORCALL_ARGUMENTS_OFFSET says so, then the
// arguments.
constexpr size_t kMaxArgs = 8;
struct Stack {
  PyObject* slots[kMaxArgs + 2];
  size_t n = 1;

  int push(PyObject* v) noexcept {
    if (n == kMaxArgs + 2) {
      PyErr_SetString(PyExc_SystemError, "too many arguments for an internal call");
      return -1;
    }
    slots[n++] = v;
    return 0;
  }
  PyObject* const* args() const noexcept { return slots + 1; }
  size_t count() const noexcept { return n - 1; }
};

int fill(Stack& stack, PyObject* first, std::initializer_list<PyObject*> args) noexcept {
  stack.slots[0] = nullptr;
  if (first && stack.push(first) < 0) return -1;
  for (PyObject* a : args) {
    if (stack.push(a) < 0) return -1;
  }
  return 0;
}

Py_ssize_t keyword_count(PyObject* kwnames) noexcept {
  return kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
}

}  // namespace

Ref getattr_or(PyObject* obj, PyObject* name, PyObject* dflt) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* result = nullptr;
  int found = PyObject_GetOptionalAttr(obj, name, &result);
  if (found < 0) return nullptr;
  if (found == 0) return Ref::newref(dflt);
  return Ref::steal(result);
#else
  Ref value = getattr(obj, name);
  if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
  PyErr_Clear();
  return Ref::newref(dflt);
#endif
}

int hasattr(PyObject* obj, PyObject* name) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* result = nullptr;
  int found = PyObject_GetOptionalAttr(obj, name, &result);
  Py_XDECREF(result);
  return found;
#else
  Ref value = getattr(obj, name);
  if (value) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
#endif
}

Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args) noexcept {
  return call_method_kw(obj, name, args, nullptr);
}

Ref call_method_kw(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args,
                   PyObject* kwnames) noexcept {
  Stack stack;
  if (fill(stack, obj, args) < 0) return nullptr;
  const size_t nargs = stack.count() - static_cast<size_t>(keyword_count(kwnames));
  return Ref::steal(PyObject_VectorcallMethod(
      name, stack.args(), nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

Ref call(PyObject* callable, std::initializer_list<PyObject*> args) noexcept {
  return call_kw(callable, args, nullptr);
}

Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args,
            PyObject* kwnames) noexcept {
  Stack stack;
  if (fill(stack, nullptr, args) < 0) return nullptr;
  const size_t nargs = stack.count() - static_cast<size_t>(keyword_count(kwnames));
  return Ref::steal(PyObject_Vectorcall(callable, stack.args(),
                                        nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

Ref call_with_kwargs_copy(PyObject* callable, PyObject* kwargs) noexcept {
  Ref copy = Ref::steal(PyDict_Copy(kwargs));
  if (!copy) return nullptr;
  Ref empty = Ref::steal(PyTuple_New(0));
  if (!empty) return nullptr;
  return Ref::steal(PyObject_Call(callable, empty.borrow(), copy.borrow()));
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

int check_list_or_none(PyObject* value) noexcept {
  if (value == Py_None || PyList_CheckExact(value)) return 0;
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "list", Py_TYPE(value)->tp_name);
  return -1;
}

PyObject* raise_instance(Ref exc) noexcept {
  // PyErr_SetObject chains the exception being handled as the context, as
  // `raise` does; setting the raised exception directly would not.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.borrow())), exc.borrow());
  return nullptr;
}

// What is put back is the current entry of the thread's exception stack,
// exactly as it was: empty, or holding the exception it held. That entry is
// not always where the topmost exception being handled lives: a generator
// running inside someone's except clause has an entry of its own, which may
// be empty (the caller's exception shows through it) or may hold that very
// same object (the caller threw the exception it is handling into the
// generator, which caught it). Clearing the entry tells the two apart: the
// entry holds a reference to what it holds, and clearing drops exactly that
// one reference, so the topmost exception's reference count falls by one
// precisely when it was the entry's own.
HandlingScope::HandlingScope(PyObject* exc) noexcept {
  Ref topmost = Ref::steal(PyErr_GetHandledException());
  if (topmost && topmost.borrow() != Py_None) {
    const Py_ssize_t held = Py_REFCNT(topmost.borrow());
    PyErr_SetHandledException(Py_None);
    if (Py_REFCNT(topmost.borrow()) != held) restore_ = std::move(topmost);
  }
  PyErr_SetHandledException(exc);
}

HandlingScope::~HandlingScope() {
  PyErr_SetHandledException(restore_ ? restore_.borrow() : Py_None);
}

namespace {
// type(obj).name as the interpreter looks special methods up: along the
// type's MRO, as found there (not bound). Null without an exception when no
// class has it.
Ref find_special(PyTypeObject* type, PyObject* name) noexcept {
  Ref mro = Ref::newref(type->tp_mro);
  if (!mro || !PyTuple_Check(mro.borrow())) return nullptr;
  Ref attr;
  const int rc = walk_snapshot(mro.borrow(), [&](Py_ssize_t, PyObject* base) noexcept {
    if (!PyType_Check(base)) return 0;
    Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(base)));
    if (!dict) return 0;
    attr = Ref::newref(PyDict_GetItemWithError(dict.borrow(), name));
    if (attr) return 1;
    return PyErr_Occurred() ? -1 : 0;
  });
  if (rc < 0) return nullptr;
  return attr;
}

// A type no class dictionary along whose MRO can change: every class in it
// is immutable (its attributes can be neither set nor deleted, nor its bases
// replaced). What is found on such a type stays what is found.
bool unchangeable(PyTypeObject* type) noexcept {
  if (!PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE)) return false;
  PyObject* mro = type->tp_mro;
  if (!mro || !PyTuple_Check(mro)) return false;
  return walk_snapshot(mro, [](Py_ssize_t, PyObject* base) noexcept {
           return PyType_Check(base) && PyType_HasFeature(reinterpret_cast<PyTypeObject*>(base),
                                                          Py_TPFLAGS_IMMUTABLETYPE)
                      ? 0
                      : 1;
         }) == 0;
}

// __enter__ and __exit__ of the one unchangeable manager type last met (the
// cache lock's), as found on it: strong references, kept for the process.
struct Remembered {
  PyObject* type = nullptr;
  PyObject* enter = nullptr;
  PyObject* exit = nullptr;
};
Remembered g_remembered;

// A special method as it is called: a function-like attribute (a method
// descriptor, for which obj.m(*args) is m(obj, *args)) unbound, with the
// object as its first argument; anything else bound through its __get__,
// as the interpreter binds it. Sets `unbound`.
Ref prepared(PyObject* attr, PyObject* obj, bool& unbound) noexcept {
  PyTypeObject* kind = Py_TYPE(attr);
  unbound = PyType_HasFeature(kind, Py_TPFLAGS_METHOD_DESCRIPTOR);
  if (unbound || !kind->tp_descr_get) return Ref::newref(attr);
  return Ref::steal(kind->tp_descr_get(attr, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
}

// What the refusal of a manager without __enter__ adds: nothing up to 3.13,
// which looks for it first; from 3.14, which looks for __exit__ first, the
// name of the missing method, as for __exit__.
#if PY_VERSION_HEX >= 0x030E0000
constexpr const char* enter_missed = " (missed __enter__ method)";
#else
constexpr const char* enter_missed = "";
#endif

// The refusal names the manager's type as the interpreter's does: by its
// name up to 3.13, by its qualified name ("%T": module and qualname, the
// module left out for builtins) from 3.14.
int refuse_manager(PyObject* manager, const char* missing) noexcept {
  if (PyErr_Occurred()) return -1;
#if PY_VERSION_HEX >= 0x030E0000
  PyErr_Format(PyExc_TypeError, "'%T' object does not support the context manager protocol%s",
               manager, missing);
#else
  PyErr_Format(PyExc_TypeError,
               "'%.200s' object does not support the context manager protocol%s",
               Py_TYPE(manager)->tp_name, missing);
#endif
  return -1;
}
}  // namespace

int WithBlock::enter(PyObject* manager) noexcept {
  // As a with statement of the interpreter built for does: up to 3.13
  // __enter__ is found and made ready (a descriptor's __get__ may run code),
  // then __exit__; from 3.14 __exit__ first, then __enter__, each missing
  // one named in the refusal. Then __enter__ is called.
  PyTypeObject* type = Py_TYPE(manager);
  const bool remembered = g_remembered.type == reinterpret_cast<PyObject*>(type);
  bool enter_unbound = false;
  Ref enter_attr, enter_fn, exit_attr, exit_fn;
  auto find_enter = [&]() noexcept {
    enter_attr = remembered ? Ref::newref(g_remembered.enter) : find_special(type, N.dunder_enter);
    if (!enter_attr) return refuse_manager(manager, enter_missed);
    enter_fn = prepared(enter_attr.borrow(), manager, enter_unbound);
    return enter_fn ? 0 : -1;
  };
  auto find_exit = [&]() noexcept {
    exit_attr = remembered ? Ref::newref(g_remembered.exit) : find_special(type, N.dunder_exit);
    if (!exit_attr) return refuse_manager(manager, " (missed __exit__ method)");
    exit_fn = prepared(exit_attr.borrow(), manager, exit_unbound_);
    return exit_fn ? 0 : -1;
  };
#if PY_VERSION_HEX >= 0x030E0000
  if (find_exit() < 0 || find_enter() < 0) return -1;
#else
  if (find_enter() < 0 || find_exit() < 0) return -1;
#endif
  if (!remembered && unchangeable(type)) {
    Py_XSETREF(g_remembered.type, Py_NewRef(reinterpret_cast<PyObject*>(type)));
    Py_XSETREF(g_remembered.enter, Py_NewRef(enter_attr.borrow()));
    Py_XSETREF(g_remembered.exit, Py_NewRef(exit_attr.borrow()));
  }
  Ref entered = enter_unbound ? call(enter_fn.borrow(), {manager}) : call(enter_fn.borrow(), {});
  if (!entered) return -1;
  manager_ = Ref::newref(manager);
  exit_ = std::move(exit_fn);
  return 0;
}

Ref WithBlock::call_exit(PyObject* type, PyObject* value, PyObject* tb) noexcept {
  Ref exit_fn = std::move(exit_);
  Ref manager = std::move(manager_);
  if (exit_unbound_) return call(exit_fn.borrow(), {manager.borrow(), type, value, tb});
  return call(exit_fn.borrow(), {type, value, tb});
}

int WithBlock::exit(bool ok) noexcept {
  if (!exit_) return ok ? 0 : -1;
  if (ok) return call_exit(Py_None, Py_None, Py_None) ? 0 : -1;
  // The body's exception is being handled while __exit__ runs, as in a with
  // statement: it becomes the context of anything __exit__ raises.
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  Ref tb = Ref::steal(PyException_GetTraceback(exc.borrow()));
  int suppress;
  {
    // The truth of what __exit__ returned is asked while the body's error is
    // still being handled too: a __bool__ that raises chains to it.
    HandlingScope handling(exc.borrow());
    Ref r = call_exit(reinterpret_cast<PyObject*>(Py_TYPE(exc.borrow())), exc.borrow(),
                      tb ? tb.borrow() : Py_None);
    suppress = r ? PyObject_IsTrue(r.borrow()) : -1;
  }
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
    if (!call_exit(Py_None, Py_None, Py_None)) PyErr_WriteUnraisable(nullptr);
    PyErr_SetRaisedException(pending);
  }
}

}  // namespace zorvan
