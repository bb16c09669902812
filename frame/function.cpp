// The function type: binding, attributes, signature, garbage collection.
#include "frame/function.h"

#include <structmember.h>

#include "capi/globals.h"
#include "capi/names.h"
#include "capi/calls.h"

namespace zorvan {

namespace {

// Null until init_function_type() succeeds; make_function() allocates from it, so that call must
// come first.
PyTypeObject* g_function_type = nullptr;

FunctionObject* as_function(PyObject* self) noexcept {
  return reinterpret_cast<FunctionObject*>(self);
}

// Instances of a heap type own a reference to their type, so it is visited as well. Visiting klass
// matters most: the class holds the function in its namespace and the function holds the class, a
// cycle that only the collector can free. Null fields are skipped, so a partly filled object can
// be traversed.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
  FunctionObject* f = as_function(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->defaults);
  Py_VISIT(f->annotations);
  Py_VISIT(f->param_names);
  Py_VISIT(f->klass);
  Py_VISIT(f->dict);
  Py_VISIT(f->signature);
  return 0;
}

// Py_CLEAR nulls each field before dropping the reference, so code run by a destructor does not
// meet a dangling pointer. The deallocator calls this too, possibly a second time, which null
// fields make harmless.
int function_clear(PyObject* self) {
  FunctionObject* f = as_function(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->param_names);
  Py_CLEAR(f->klass);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->signature);
  return 0;
}

// Untracking comes first so that the collector does not visit an object being torn down. The type
// is read at the start and released last, since tp_free still needs it and the object's memory is
// gone by then.
void function_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (as_function(self)->weakreflist) PyObject_ClearWeakRefs(self);
  function_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Binds like a Python function: through an instance it becomes a bound
// method; through the class (no instance) it stays itself.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // The bound method puts obj in front of the arguments, where entry() reads it as args[0].
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// __name__ and __qualname__ take only text, as on Python functions.
int set_text(PyObject*& field, PyObject* value, const char* what) {
  // A null value means the attribute is being deleted, which is refused like any non-string. The
  // repr relies on this, because %U needs a str.
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  // The new value is stored before the old one is released, so code run by that release already
  // sees the new one.
  Py_XSETREF(field, Py_NewRef(value));
  return 0;
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
int set_name(PyObject* self, PyObject* value, void*) {
  return set_text(as_function(self)->name, value, "__name__");
}
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }
int set_qualname(PyObject* self, PyObject* value, void*) {
  return set_text(as_function(self)->qualname, value, "__qualname__");
}
PyObject* get_doc(PyObject* self, void*) { return Py_NewRef(as_function(self)->doc); }
int set_doc(PyObject* self, PyObject* value, void*) {
  // Deleting __doc__ resets it to None, so the getter has an object to return.
  Py_XSETREF(as_function(self)->doc, Py_NewRef(value ? value : Py_None));
  return 0;
}
// This is the tuple given to make_function(), or None when there was none.
PyObject* get_defaults(PyObject* self, void*) { return Py_NewRef(as_function(self)->defaults); }
PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_annotations(PyObject* self, void*) {
  // Hands out the live dict, not a copy. Changes to it do not reach __signature__, which is built
  // from the method description.
  return Py_NewRef(as_function(self)->annotations);
}
// The module's namespace, in which the textual annotations make sense
// (typing.get_type_hints evaluates them there).
PyObject* get_globals(PyObject*, void*) {
  PyObject* globals = module_dict();
  return Py_NewRef(globals ? globals : Py_None);
}

// Pickled and copied by reference, as Python functions are: the qualified
// name is looked up again in the module.
PyObject* function_reduce(PyObject* self, PyObject*) {
  // Returning a string rather than a tuple is what makes pickle and copy treat the object as a
  // global name. Assigning __qualname__ therefore changes what is looked up.
  return Py_NewRef(as_function(self)->qualname);
}

// inspect.signature() of the function: every parameter positional-or-keyword
// with its default and (textual) annotation, then **kwargs where the method
// takes further keywords.
Ref build_signature(FunctionObject* f) noexcept {
  const MethodSpec& method = *f->method;
  Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
  if (!inspect) return nullptr;
  Ref parameter = Ref::steal(PyObject_GetAttrString(inspect.borrow(), "Parameter"));
  if (!parameter) return nullptr;
  Ref signature_type = Ref::steal(PyObject_GetAttrString(inspect.borrow(), "Signature"));
  if (!signature_type) return nullptr;
  Ref kind_pk = Ref::steal(PyObject_GetAttrString(parameter.borrow(), "POSITIONAL_OR_KEYWORD"));
  if (!kind_pk) return nullptr;
  Ref kind_var = Ref::steal(PyObject_GetAttrString(parameter.borrow(), "VAR_KEYWORD"));
  if (!kind_var) return nullptr;
  Ref params = Ref::steal(PyList_New(0));
  if (!params) return nullptr;

  // Appends one inspect.Parameter to `params`. A null dflt or annotation leaves the keyword out,
  // so Parameter records it as empty; a default of None arrives as Py_None and is kept. Returns -1
  // with an exception set.
  auto add = [&](const char* name, PyObject* kind, PyObject* dflt, const char* annotation) {
    Ref kw = Ref::steal(PyDict_New());
    if (!kw) return -1;
    if (dflt && PyDict_SetItemString(kw.borrow(), "default", dflt) < 0) return -1;
    if (annotation) {
      Ref text = Ref::steal(PyUnicode_FromString(annotation));
      if (!text || PyDict_SetItemString(kw.borrow(), "annotation", text.borrow()) < 0) return -1;
    }
    Ref pname = Ref::steal(PyUnicode_FromString(name));
    if (!pname) return -1;
    Ref posargs = Ref::steal(PyTuple_Pack(2, pname.borrow(), kind));
    if (!posargs) return -1;
    Ref p = Ref::steal(PyObject_Call(parameter.borrow(), posargs.borrow(), kw.borrow()));
    if (!p) return -1;
    return PyList_Append(params.borrow(), p.borrow());
  };

  // The implicit parameter is not in method.params, so it is added by hand under the name that
  // names_implicit() accepts.
  if (method.kind != Kind::Static) {
    if (add(method.kind == Kind::Class ? "cls" : "self", kind_pk.borrow(), nullptr, nullptr) < 0)
      return nullptr;
  }
  for (int j = 0; j < method.nparams; ++j) {
    // Defaults belong to the last parameters. With 3 parameters and 1 required, index 1 takes
    // defaults[0] and index 2 takes defaults[1]. entry() uses the same arithmetic, and neither
    // checks bounds, so the tuple must hold nparams - nrequired items. With no optional parameters
    // it is not touched and may be None.
    PyObject* dflt = j >= method.nrequired ? PyTuple_GET_ITEM(f->defaults, j - method.nrequired)
                                         : nullptr;
    if (add(method.params[j].name, kind_pk.borrow(), dflt, method.params[j].annotation) < 0)
      return nullptr;
  }
  // Covers every mode but Refuse: entry() accepts unknown keywords there too, whether it collects
  // them or drops them.
  if (method.extra != Extra::Refuse) {
    if (add("kwargs", kind_var.borrow(), nullptr, nullptr) < 0) return nullptr;
  }
  Ref kw = Ref::steal(PyDict_New());
  if (!kw) return nullptr;
  if (method.return_annotation) {
    Ref text = Ref::steal(PyUnicode_FromString(method.return_annotation));
    if (!text || PyDict_SetItemString(kw.borrow(), "return_annotation", text.borrow()) < 0)
      return nullptr;
  }
  // Signature takes the parameters as one sequence, so the list is wrapped in a one-item tuple.
  Ref posargs = Ref::steal(PyTuple_Pack(1, params.borrow()));
  if (!posargs) return nullptr;
  return Ref::steal(PyObject_Call(signature_type.borrow(), posargs.borrow(), kw.borrow()));
}

PyObject* get_signature(PyObject* self, void*) {
  FunctionObject* f = as_function(self);
  // Built on first use and then kept, so that inspect is not imported until someone asks for a
  // signature. A failure is not cached, and the next access tries again.
  if (!f->signature) {
    Ref sig = build_signature(f);
    if (!sig) return nullptr;
    // Building ran Python code; another thread may have been first.
    if (!f->signature) f->signature = sig.release();
  }
  return Py_NewRef(f->signature);
}

// A null setter makes an attribute read-only; the name, qualified name, doc and __dict__ can be
// assigned.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// PyType_FromSpec reads the three offset members by name to find the vectorcall pointer, the
// instance dict and the weak reference list; they must be read-only Py_ssize_t members. __module__
// is an ordinary writable member.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// tp_call goes through PyVectorcall_Call, so a call with a tuple and a dict ends in the same entry
// as a vectorcall.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// The method-descriptor flag lets the interpreter call obj.method() without creating a bound
// method, passing obj as the first argument. That matches what function_descr_get() and entry()
// do. Instantiation from Python is disabled because an object without its entry and description
// could not work; make_function() supplies both.
PyType_Spec function_spec = {
    "models.zorvan3_asr_17b.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// The names and annotations a method description holds, as objects.
int fill_from_method(FunctionObject* f, const MethodSpec& method) noexcept {
  // New references go straight into the object, so on failure its deallocator releases whatever
  // was filled in so far.
  f->name = PyUnicode_InternFromString(method.name);
  if (!f->name) return -1;
  f->qualname = PyUnicode_FromString(method.qualname);
  if (!f->qualname) return -1;
  f->module = Py_NewRef(N.module_name);
  f->doc = PyUnicode_FromString(method.doc);
  if (!f->doc) return -1;
  f->param_names = PyTuple_New(method.nparams);
  if (!f->param_names) return -1;
  for (int j = 0; j < method.nparams; ++j) {
    // Interned so that the identity pass of find_keyword() can succeed without comparing text.
    PyObject* n = PyUnicode_InternFromString(method.params[j].name);
    if (!n) return -1;
    PyTuple_SET_ITEM(f->param_names, j, n);
  }
  f->annotations = PyDict_New();
  if (!f->annotations) return -1;
  for (int j = 0; j < method.nparams; ++j) {
    const ParamSpec& p = method.params[j];
    // Parameters without an annotation are left out of the dict, as on Python functions.
    if (!p.annotation) continue;
    Ref text = Ref::steal(PyUnicode_FromString(p.annotation));
    if (!text || PyDict_SetItem(f->annotations, PyTuple_GET_ITEM(f->param_names, j),
                                text.borrow()) < 0)
      return -1;
  }
  if (method.return_annotation) {
    Ref text = Ref::steal(PyUnicode_FromString(method.return_annotation));
    if (!text || PyDict_SetItemString(f->annotations, "return", text.borrow()) < 0) return -1;
  }
  return 0;
}

}  // namespace

int init_function_type() noexcept {
  // A repeated call keeps the existing type, so functions already made and later ones share it.
  if (g_function_type) return 0;
  g_function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_spec));
  return g_function_type ? 0 : -1;
}

PyTypeObject* function_type() noexcept { return g_function_type; }

Ref make_function(const MethodSpec& method, PyObject* defaults) noexcept {
  // The allocation is zeroed, so fields not yet set are null, which traversal and deallocation
  // accept. That makes the early return below leave nothing behind.
  Ref obj = Ref::steal(PyType_GenericAlloc(g_function_type, 0));
  if (!obj) return nullptr;
  FunctionObject* f = as_function(obj.borrow());
  f->vectorcall = method.entry;
  // Only the address is kept, so the description must outlive the function.
  f->method = &method;
  f->defaults = Py_NewRef(defaults ? defaults : Py_None);
  if (fill_from_method(f, method) < 0) return nullptr;
  return obj;
}

void bind_defining_class(PyObject* function, PyObject* klass) noexcept {
  // Takes its own reference to the class and releases an earlier one, if there was one.
  Py_XSETREF(as_function(function)->klass, Py_NewRef(klass));
}

}  // namespace zorvan
