/* A callee that uses the slot PEP 590 lends with PY_VECTORCALL_ARGUMENTS_OFFSET,
 * as a bound method does: SlotWriter(func)(*args) is func(writer, *args), and
 * when the caller sets the flag the writer goes into args[-1] for the call
 * instead of into a copy of the arguments. It is a method descriptor, so a
 * lookup on an instance may call it unbound with the instance first.
 *
 * A caller that sets the flag without owning the slot before its array gets
 * that slot written (and restored): unseen in an ordinary build, a
 * stack-buffer-overflow under AddressSanitizer when the caller's array sits
 * on an instrumented stack. Built by the tests only, never installed. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stddef.h>
#include <string.h>

typedef struct {
  PyObject_HEAD
  PyObject *func;
  vectorcallfunc vectorcall;
  Py_ssize_t lent;   /* calls that came with the flag set */
  Py_ssize_t copied; /* calls that did not */
} SlotWriter;

static PyObject *writer_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                                   PyObject *kwnames) {
  SlotWriter *w = (SlotWriter *)self;
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) {
    w->lent++;
    PyObject **slot = (PyObject **)args - 1;
    PyObject *saved = *slot;
    *slot = self;
    PyObject *result = PyObject_Vectorcall(w->func, slot, nargs + 1, kwnames);
    *slot = saved;
    return result;
  }
  w->copied++;
  PyObject **copy = PyMem_Malloc((size_t)(nargs + nkw + 1) * sizeof(PyObject *));
  if (!copy) return PyErr_NoMemory();
  copy[0] = self;
  if (nargs + nkw) memcpy(copy + 1, args, (size_t)(nargs + nkw) * sizeof(PyObject *));
  PyObject *result = PyObject_Vectorcall(w->func, copy, nargs + 1, kwnames);
  PyMem_Free(copy);
  return result;
}

static PyObject *writer_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  PyObject *func;
  if (kwargs && PyDict_GET_SIZE(kwargs)) {
    PyErr_SetString(PyExc_TypeError, "SlotWriter() takes no keyword arguments");
    return NULL;
  }
  if (!PyArg_UnpackTuple(args, "SlotWriter", 1, 1, &func)) return NULL;
  SlotWriter *w = (SlotWriter *)type->tp_alloc(type, 0);
  if (!w) return NULL;
  w->func = Py_NewRef(func);
  w->vectorcall = writer_vectorcall;
  return (PyObject *)w;
}

static int writer_traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(((SlotWriter *)self)->func);
  return 0;
}

static int writer_clear(PyObject *self) {
  Py_CLEAR(((SlotWriter *)self)->func);
  return 0;
}

static void writer_dealloc(PyObject *self) {
  PyObject_GC_UnTrack(self);
  writer_clear(self);
  Py_TYPE(self)->tp_free(self);
}

/* What a function does: bound on an instance, itself on the class. */
static PyObject *writer_get(PyObject *self, PyObject *obj, PyObject *type) {
  (void)type;
  if (obj == NULL || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

static PyMemberDef writer_members[] = {
    {"lent", Py_T_PYSSIZET, offsetof(SlotWriter, lent), Py_READONLY, NULL},
    {"copied", Py_T_PYSSIZET, offsetof(SlotWriter, copied), Py_READONLY, NULL},
    {NULL},
};

static PyTypeObject SlotWriterType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "slot_writer.SlotWriter",
    .tp_basicsize = sizeof(SlotWriter),
    .tp_dealloc = writer_dealloc,
    .tp_vectorcall_offset = offsetof(SlotWriter, vectorcall),
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_traverse = writer_traverse,
    .tp_clear = writer_clear,
    .tp_members = writer_members,
    .tp_descr_get = writer_get,
    .tp_new = writer_new,
};

static struct PyModuleDef slot_writer_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "slot_writer",
    .m_size = -1,
};

PyMODINIT_FUNC PyInit_slot_writer(void) {
  if (PyType_Ready(&SlotWriterType) < 0) return NULL;
  PyObject *m = PyModule_Create(&slot_writer_module);
  if (!m) return NULL;
  if (PyModule_AddObjectRef(m, "SlotWriter", (PyObject *)&SlotWriterType) < 0) {
    Py_DECREF(m);
    return NULL;
  }
  return m;
}
