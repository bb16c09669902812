/* The floor of two bench cases: the least work on the public C API that
 * produces exactly what the module produces, with nothing checked and
 * nothing decided at run time that the inputs of the bench do not need.
 *
 *   build_records(results)   the records _convert_funasr_results returns for
 *                            the bench's toolkit results (case b)
 *   Refuser().transcribe(audio, language)
 *                            the TypeError the module raises for a language
 *                            that is not a str, reached as a method (case f)
 *   collected(fn, n)         fn(n): the only call that callgrind counts
 *                            (--toggle-collect=zorvan_floor_collected)
 *
 * Built by scripts/bench.sh into the bench host; never installed. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string.h>

/* Interned keys, and dicts of them holding the usual values, to copy. */
static PyObject *k_text, *k_language, *k_sentence_info, *k_timestamp, *k_sentence, *k_start,
    *k_end, *k_spk, *empty, *zero;
static PyObject *entry_template;      /* sentence, text, start, end, spk: "" "" 0 0 0; timestamp */

/* The values of a sentence or result dict for `names`, in one walk over its
 * items: the keys of the bench's dicts are interned, so identity finds them.
 * Borrowed; null where absent. */
static void read_keys(PyObject *dict, PyObject *const *names, int n, PyObject **out)
{
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    int hint = 0;
    for (int j = 0; j < n; ++j) out[j] = NULL;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        int found = -1;
        if (hint < n && key == names[hint]) {
            found = hint;
        } else {
            for (int j = 0; j < n; ++j) {
                if (key == names[j]) {
                    found = j;
                    break;
                }
            }
        }
        if (found >= 0) {
            out[found] = value;
            hint = found + 1;
        }
    }
}

/* Sets the values that differ from what the template holds. */
static int set_differing(PyObject *dict, PyObject *const *keys, PyObject *const *values,
                         PyObject *const *held, int n)
{
    for (int i = 0; i < n; ++i) {
        if (values[i] != held[i] && PyDict_SetItem(dict, keys[i], values[i]) < 0) return -1;
    }
    return 0;
}

static PyObject *build_entry(PyObject *sentence)
{
    PyObject *const read[6] = {k_sentence, k_text, k_start, k_end, k_spk, k_timestamp};
    PyObject *v[6];
    read_keys(sentence, read, 6, v);
    PyObject *text = v[1] && PyUnicode_GET_LENGTH(v[1]) ? v[1] : (v[0] ? v[0] : empty);
    PyObject *ts = v[5];
    PyObject *fresh = NULL;
    if (!ts) {
        fresh = PyList_New(0);
        if (!fresh) return NULL;
        ts = fresh;
    }
    PyObject *entry = PyDict_Copy(entry_template);
    if (entry) {
        PyObject *const keys[6] = {k_sentence, k_text, k_start, k_end, k_spk, k_timestamp};
        PyObject *const values[6] = {text, text, v[2] ? v[2] : zero, v[3] ? v[3] : zero,
                                     v[4] ? v[4] : zero, ts};
        PyObject *const held[6] = {empty, empty, zero, zero, zero, Py_None};
        if (set_differing(entry, keys, values, held, 6) < 0) Py_CLEAR(entry);
    }
    Py_XDECREF(fresh);
    return entry;
}

static PyObject *build_record(PyObject *result)
{
    PyObject *const read[4] = {k_text, k_language, k_sentence_info, k_timestamp};
    PyObject *v[4];
    read_keys(result, read, 4, v);
    PyObject *sentences = v[2];
    PyObject *timestamp = v[3];
    int has_sentences = sentences && PyList_GET_SIZE(sentences) > 0;
    int has_timestamp = timestamp && PyList_GET_SIZE(timestamp) > 0;
    PyObject *entries = NULL;
    if (has_sentences) {
        Py_ssize_t n = PyList_GET_SIZE(sentences);
        PyObject *made[64];
        if (n > 64) return PyErr_Format(PyExc_ValueError, "floor: %zd sentences", n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            made[i] = build_entry(PyList_GET_ITEM(sentences, i));
            if (!made[i]) {
                while (i--) Py_DECREF(made[i]);
                return NULL;
            }
        }
        entries = PyList_New(n);
        if (!entries) {
            for (Py_ssize_t i = 0; i < n; ++i) Py_DECREF(made[i]);
            return NULL;
        }
        for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(entries, i, made[i]);
    }
    /* Four keys at most: inserted into a new dict, which is cheaper than a
     * copy whose values are then replaced. */
    PyObject *record = PyDict_New();
    if (record && (PyDict_SetItem(record, k_text, v[0] ? v[0] : empty) < 0 ||
                   PyDict_SetItem(record, k_language, v[1] ? v[1] : empty) < 0 ||
                   (has_sentences && PyDict_SetItem(record, k_sentence_info, entries) < 0) ||
                   (has_timestamp && PyDict_SetItem(record, k_timestamp, timestamp) < 0)))
        Py_CLEAR(record);
    Py_XDECREF(entries);
    return record;
}

static PyObject *build_records(PyObject *self, PyObject *results)
{
    (void)self;
    Py_ssize_t n = PyList_GET_SIZE(results);
    PyObject *out = PyList_New(n);
    if (!out) return NULL;
    for (Py_ssize_t i = 0; i < n; ++i) {
        /* The list is the floor's own: nothing else can see its empty slots. */
        PyObject *record = build_record(PyList_GET_ITEM(results, i));
        if (!record) {
            Py_DECREF(out);
            return NULL;
        }
        PyList_SET_ITEM(out, i, record);
    }
    return out;
}

/* "Argument 'language' has incorrect type (expected str, got <type>)" */
static PyObject *refuser_transcribe(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    (void)self;
    if (nargs != 2) return PyErr_Format(PyExc_TypeError, "floor: two arguments");
    static const char head[] = "Argument 'language' has incorrect type (expected str, got ";
    char text[sizeof head + 200 + 1];
    const char *name = Py_TYPE(args[1])->tp_name;
    size_t n = strnlen(name, 200);
    memcpy(text, head, sizeof head - 1);
    memcpy(text + sizeof head - 1, name, n);
    text[sizeof head - 1 + n] = ')';
    PyObject *message = PyUnicode_DecodeUTF8(text, (Py_ssize_t)(sizeof head + n), "replace");
    if (!message) return NULL;
    PyErr_SetObject(PyExc_TypeError, message);
    Py_DECREF(message);
    return NULL;
}

static PyMethodDef refuser_methods[] = {
    {"transcribe", (PyCFunction)(void (*)(void))refuser_transcribe, METH_FASTCALL, NULL},
    {NULL, NULL, 0, NULL},
};

static PyType_Slot refuser_slots[] = {
    {Py_tp_methods, refuser_methods},
    {0, NULL},
};

static PyType_Spec refuser_spec = {
    "zorvan_floor.Refuser", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, refuser_slots,
};

/* Exported and never inlined, so that callgrind finds it by name wherever
 * the interpreter's own symbols are stripped (Debian's interpreters are),
 * as it finds nothing of theirs to collect under. */
__attribute__((noinline, visibility("default"))) PyObject *zorvan_floor_collected(
    PyObject *fn, PyObject *n)
{
    return PyObject_CallOneArg(fn, n);
}

static PyObject *collected(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "collected(fn, n)");
        return NULL;
    }
    return zorvan_floor_collected(args[0], args[1]);
}

static PyMethodDef floor_methods[] = {
    {"build_records", build_records, METH_O, NULL},
    {"collected", (PyCFunction)(void (*)(void))collected, METH_FASTCALL, NULL},
    {NULL, NULL, 0, NULL},
};

static int floor_exec(PyObject *module)
{
    k_text = PyUnicode_InternFromString("text");
    k_language = PyUnicode_InternFromString("language");
    k_sentence_info = PyUnicode_InternFromString("sentence_info");
    k_timestamp = PyUnicode_InternFromString("timestamp");
    k_sentence = PyUnicode_InternFromString("sentence");
    k_start = PyUnicode_InternFromString("start");
    k_end = PyUnicode_InternFromString("end");
    k_spk = PyUnicode_InternFromString("spk");
    empty = PyUnicode_FromString("");
    zero = PyLong_FromLong(0);
    if (!k_text || !k_language || !k_sentence_info || !k_timestamp || !k_sentence || !k_start ||
        !k_end || !k_spk || !empty || !zero)
        return -1;
    entry_template = PyDict_New();
    if (!entry_template) return -1;
    PyObject *const keys[6] = {k_sentence, k_text, k_start, k_end, k_spk, k_timestamp};
    PyObject *const values[6] = {empty, empty, zero, zero, zero, Py_None};
    for (int i = 0; i < 6; ++i) {
        if (PyDict_SetItem(entry_template, keys[i], values[i]) < 0) return -1;
    }
    PyObject *refuser = PyType_FromSpec(&refuser_spec);
    if (!refuser) return -1;
    return PyModule_AddObject(module, "Refuser", refuser);
}

static PyModuleDef_Slot floor_slots[] = {
    {Py_mod_exec, floor_exec},
    {0, NULL},
};

static struct PyModuleDef floor_def = {
    PyModuleDef_HEAD_INIT, "zorvan_floor", NULL, 0, floor_methods, floor_slots,
};

PyMODINIT_FUNC PyInit_zorvan_floor(void) { return PyModuleDef_Init(&floor_def); }
