// Bases, metaclass, namespace and the class call, for each class in turn.
#include "frame/classes.h"

#include <cstring>

#include "frame/method_table.h"
#include "capi/globals.h"
#include "capi/names.h"
#include "capi/calls.h"
#include "capi/walk.h"

namespace zorvan {

namespace {

// The bases after __mro_entries__, as a class statement resolves them; the
// same tuple object when nothing was replaced.
Ref resolve_bases(PyObject* orig) noexcept {
  // Stays null while each base seen so far is kept as it is, so the usual case builds no list and
  // ends by returning `orig` itself.
  Ref resolved;  // a list, made at the first replacement
  const int rc = walk_snapshot(orig, [&](Py_ssize_t i, PyObject* base) noexcept {
    Ref entries;
    // Real classes skip the `__mro_entries__` lookup. For other objects a null result counts as
    // "no such attribute" only when no exception is set.
    if (!PyType_Check(base)) {
      Ref meth = getattr_or(base, N.dunder_mro_entries, nullptr);
      if (!meth && PyErr_Occurred()) return -1;
      if (meth) {
        entries = call(meth.borrow(), {orig});
        if (!entries) return -1;
        if (!PyTuple_Check(entries.borrow())) {
          PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
          return -1;
        }
      }
    }
    // An empty `entries` handle means this base is kept. It needs copying only once a list exists;
    // before that, the slice taken at the first replacement will cover it.
    if (!entries) return resolved && PyList_Append(resolved.borrow(), base) < 0 ? -1 : 0;
    // For bases (A, g, B) where g yields (X, Y), the list starts at i = 1 as [A], the splice at
    // its end makes it [A, X, Y], and the next step appends B. An empty tuple from g simply drops
    // it.
    if (!resolved) {
      resolved = Ref::steal(PyTuple_GetSlice(orig, 0, i));
      if (!resolved) return -1;
      resolved = Ref::steal(PySequence_List(resolved.borrow()));
      if (!resolved) return -1;
    }
    const Py_ssize_t end = PyList_GET_SIZE(resolved.borrow());
    return PyList_SetSlice(resolved.borrow(), end, end, entries.borrow());
  });
  if (rc < 0) return nullptr;
  if (!resolved) return Ref::newref(orig);
  return Ref::steal(PyList_AsTuple(resolved.borrow()));
}

// The most derived metaclass of the bases, starting from `type`.
Ref calculate_metaclass(PyObject* bases) noexcept {
  PyTypeObject* winner = &PyType_Type;
  const int rc = walk_snapshot(bases, [&](Py_ssize_t i, PyObject* base) noexcept {
    PyTypeObject* t = Py_TYPE(base);
    // The first base's metaclass is taken without a subtype test, since a base that is not a class
    // may have a type unrelated to `type`. Later ones replace the winner only when they derive
    // from it, or are ignored when the winner derives from them; unrelated ones conflict.
    if (i == 0 || PyType_IsSubtype(t, winner)) {
      winner = t;
      return 0;
    }
    if (PyType_IsSubtype(winner, t)) return 0;
    PyErr_SetString(PyExc_TypeError,
                    "metaclass conflict: the metaclass of a derived class must be a "
                    "(non-strict) subclass of the metaclasses of all its bases");
    return -1;
  });
  if (rc < 0) return nullptr;
  return Ref::newref(reinterpret_cast<PyObject*>(winner));
}

Ref prepare_namespace(PyObject* meta, PyObject* name, PyObject* bases) noexcept {
  Ref prepare = getattr_or(meta, N.dunder_prepare, nullptr);
  // A metaclass without `__prepare__` gets a plain dict; a lookup that raised is passed on as a
  // failure.
  if (!prepare) {
    if (PyErr_Occurred()) return nullptr;
    return Ref::steal(PyDict_New());
  }
  Ref ns = call(prepare.borrow(), {name, bases});
  if (!ns) return nullptr;
  if (!PyMapping_Check(ns.borrow())) {
    PyErr_Format(PyExc_TypeError, "%.200s.__prepare__() must return a mapping, not %.200s",
                 PyType_Check(meta) ? reinterpret_cast<PyTypeObject*>(meta)->tp_name : "<metaclass>",
                 Py_TYPE(ns.borrow())->tp_name);
    return nullptr;
  }
  return ns;
}

Ref text(const char* s) noexcept { return Ref::steal(PyUnicode_FromString(s)); }

// Goes through the generic item protocol because `__prepare__` may return a mapping that is not a
// dict.
int set_item(PyObject* ns, PyObject* key, PyObject* value) noexcept {
  return PyObject_SetItem(ns, key, value);
}

// The class-level cache and lock of the mixin, with the annotation.
int add_mixin_attributes(PyObject* ns) noexcept {
  Ref annotations = Ref::steal(PyDict_New());
  Ref annotation = text("Dict[str, Any]");
  if (!annotations || !annotation) return -1;
  if (PyDict_SetItem(annotations.borrow(), N.funasr_model_cache, annotation.borrow()) < 0)
    return -1;
  if (set_item(ns, N.dunder_annotations, annotations.borrow()) < 0) return -1;
  Ref cache = Ref::steal(PyDict_New());
  if (!cache || set_item(ns, N.funasr_model_cache, cache.borrow()) < 0) return -1;
  // Looked up by the global name that run_imports binds, so the imports have to run before the
  // classes are created.
  Ref threading = global(N.threading);
  if (!threading) return -1;
  Ref lock = call_method(threading.borrow(), N.Lock, {});
  if (!lock) return -1;
  return set_item(ns, N.funasr_cache_lock, lock.borrow());
}

// Follows the steps of a class statement: resolve the bases, pick the metaclass, prepare and fill
// the namespace, then call the metaclass. Each step uses the results of the ones before it, and
// any failure returns -1 before the class is bound in the module.
int create_class(const ClassDesc& desc, PyObject* module_dict) noexcept {
  Ref name = Ref::steal(PyUnicode_InternFromString(desc.name));
  if (!name) return -1;
  Ref orig_bases = Ref::steal(PyTuple_New(desc.nbases));
  if (!orig_bases) return -1;
  for (int i = 0; i < desc.nbases; ++i) {
    Ref base_name = text(desc.bases[i]);
    if (!base_name) return -1;
    Ref base = global(base_name.borrow());
    if (!base) return -1;
    // The tuple slot takes over the reference, hence release() rather than borrow().
    PyTuple_SET_ITEM(orig_bases.borrow(), i, base.release());
  }
  Ref bases = resolve_bases(orig_bases.borrow());
  if (!bases) return -1;
  Ref meta = desc.nbases == 0 ? Ref::newref(reinterpret_cast<PyObject*>(&PyType_Type))
                              : calculate_metaclass(bases.borrow());
  if (!meta) return -1;
  Ref ns = prepare_namespace(meta.borrow(), name.borrow(), bases.borrow());
  if (!ns) return -1;

  Ref doc = text(desc.doc);
  if (!doc) return -1;
  if (set_item(ns.borrow(), N.dunder_module, N.module_name) < 0 ||
      set_item(ns.borrow(), N.dunder_qualname, name.borrow()) < 0 ||
      set_item(ns.borrow(), N.dunder_doc, doc.borrow()) < 0)
    return -1;
  if (desc.is_mixin && add_mixin_attributes(ns.borrow()) < 0) return -1;

  // Keeps the bare function, not its classmethod or staticmethod wrapper, because
  // bind_defining_class needs the function object itself.
  Ref init_function;
  for (int i = 0; i < desc.nmethods; ++i) {
    const MethodEntry& m = desc.methods[i];
    Ref function = make_function(*m.method, m.defaults ? *m.defaults : nullptr);
    if (!function) return -1;
    Ref member;
    switch (m.method->kind) {
      case Kind::Class: member = Ref::steal(PyClassMethod_New(function.borrow())); break;
      case Kind::Static: member = Ref::steal(PyStaticMethod_New(function.borrow())); break;
      case Kind::Instance: member = Ref::newref(function.borrow()); break;
    }
    if (!member) return -1;
    Ref method_name = Ref::steal(PyUnicode_InternFromString(m.method->name));
    if (!method_name || set_item(ns.borrow(), method_name.borrow(), member.borrow()) < 0)
      return -1;
    if (desc.init_name && std::strcmp(m.method->name, desc.init_name) == 0)
      init_function = std::move(function);
  }
  // Identity is enough here: resolve_bases hands back the same tuple unless some base was
  // replaced, and only then is `__orig_bases__` recorded.
  if (bases.borrow() != orig_bases.borrow() &&
      set_item(ns.borrow(), N.dunder_orig_bases, orig_bases.borrow()) < 0)
    return -1;

  Ref klass = call(meta.borrow(), {name.borrow(), bases.borrow(), ns.borrow()});
  if (!klass) return -1;
  // Has to wait until the metaclass call has produced the class. The entry passes this class to
  // the method body as `klass`, for zero-argument super().
  if (init_function) bind_defining_class(init_function.borrow(), klass.borrow());
  return PyDict_SetItem(module_dict, name.borrow(), klass.borrow());
}

}  // namespace

// Stops at the first failure; classes created before it stay bound in the module dictionary.
int create_classes(PyObject* module_dict) noexcept {
  const ClassDesc* descs = class_descs();
  for (int i = 0; i < class_count; ++i) {
    if (create_class(descs[i], module_dict) < 0) return -1;
  }
  return 0;
}

}  // namespace zorvan
