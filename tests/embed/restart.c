/* An embedder that starts, uses and finalises the interpreter several times
 * in one process, as some applications do between documents or sessions.
 *
 *   restart [--fill-exit-hooks] ROUNDS PATH...
 *
 * Each round: initialise, put the PATHs (the test host, the venv's
 * site-packages) at the front of sys.path, import models.zorvan3_asr_17b,
 * check its classes, stream a segment and a tail through the streaming
 * engine, transcribe with the offline engine, finalise. A round whose import
 * fails reports the exception, checks that the failure repeats the same way
 * and that the interpreter itself still works, and finalises.
 *
 * Every finding goes to stdout as one line "round N: ..."; the test compares
 * the lines. The exit status is 0 unless something outside the module's
 * behaviour broke (the interpreter would not start, a finalisation failed,
 * a check could not run).
 *
 * --fill-exit-hooks takes every Py_AtExit slot in round 1, before the
 * import, as an embedder with many exit hooks of its own would. */
#include <Python.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* const class_names[] = {
    "_Zorvan3ASR17BMixin",
    "Zorvan3ASR17BOfflineASR",
    "Zorvan3ASR17BStreamASR",
};

/* Prints the pending exception as "round N: <what>: <Type>: <text>" and
 * clears it. */
static void report_error(int round, const char* what) {
  PyObject* exc = PyErr_GetRaisedException();
  const char* type_name = exc ? Py_TYPE(exc)->tp_name : "(no exception)";
  PyObject* text = exc ? PyObject_Str(exc) : NULL;
  const char* utf8 = text ? PyUnicode_AsUTF8(text) : NULL;
  if (!utf8) PyErr_Clear();
  printf("round %d: %s: %s: %s\n", round, what, type_name, utf8 ? utf8 : "(unprintable)");
  Py_XDECREF(text);
  Py_XDECREF(exc);
}

static int prepend_paths(char** paths, int n) {
  PyObject* sys_path = PySys_GetObject("path"); /* borrowed, used at once */
  if (!sys_path || !PyList_Check(sys_path)) return -1;
  for (int i = n - 1; i >= 0; i--) {
    PyObject* p = PyUnicode_DecodeFSDefault(paths[i]);
    if (!p) return -1;
    int rc = PyList_Insert(sys_path, 0, p);
    Py_DECREF(p);
    if (rc < 0) return -1;
  }
  return 0;
}

/* 1 when every class is a real type object, 0 when one is not (printed),
 * -1 with an exception set when an attribute cannot be read at all. */
static int check_classes(int round, PyObject* mod) {
  int ok = 1;
  for (size_t i = 0; i < sizeof class_names / sizeof class_names[0]; i++) {
    PyObject* cls = PyObject_GetAttrString(mod, class_names[i]);
    if (!cls) return -1;
    if (!PyType_Check(cls)) {
      printf("round %d: %s is %s, not a class\n", round, class_names[i], Py_TYPE(cls)->tp_name);
      ok = 0;
    }
    Py_DECREF(cls);
  }
  return ok;
}

/* The text of records[index]["text"], or NULL with an exception set. */
static PyObject* record_text(PyObject* records, Py_ssize_t index) {
  if (!PyList_Check(records) || index >= PyList_GET_SIZE(records)) {
    PyErr_SetString(PyExc_AssertionError, "not a list holding that record");
    return NULL;
  }
  PyObject* record = PyList_GET_ITEM(records, index); /* borrowed, used at once */
  if (!PyDict_Check(record)) {
    PyErr_SetString(PyExc_AssertionError, "record is not a dict");
    return NULL;
  }
  PyObject* text = PyDict_GetItemString(record, "text");
  if (!text) {
    PyErr_SetString(PyExc_AssertionError, "record has no text");
    return NULL;
  }
  return Py_NewRef(text);
}

/* Prints "<what> records=N text=T" for a call's result list; -1 with an
 * exception set on anything unexpected. */
static int print_records(int round, const char* what, PyObject* records) {
  if (!records) return -1;
  if (!PyList_Check(records)) {
    PyErr_SetString(PyExc_AssertionError, "result is not a list");
    return -1;
  }
  Py_ssize_t n = PyList_GET_SIZE(records);
  printf("round %d: %s records=%zd", round, what, n);
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject* text = record_text(records, i);
    if (!text) {
      printf("\n");
      return -1;
    }
    const char* utf8 = PyUnicode_AsUTF8(text);
    printf(" text=%s", utf8 ? utf8 : "(not str)");
    Py_DECREF(text);
    if (!utf8) {
      printf("\n");
      return -1;
    }
  }
  printf("\n");
  return 0;
}

static PyObject* zeros(PyObject* np, Py_ssize_t n) {
  PyObject* f32 = PyObject_GetAttrString(np, "float32");
  if (!f32) return NULL;
  PyObject* arr = PyObject_CallMethod(np, "zeros", "nO", n, f32);
  Py_DECREF(f32);
  return arr;
}

/* References owned by one step, dropped together when it ends. */
typedef struct {
  PyObject* refs[16];
  int n;
} Owned;

static PyObject* own(Owned* owned, PyObject* obj) {
  if (obj) owned->refs[owned->n++] = obj;
  return obj;
}

static void drop_all(Owned* owned) {
  while (owned->n > 0) Py_DECREF(owned->refs[--owned->n]);
}

static int stream_and_transcribe(int round, PyObject* mod, Owned* o) {
  PyObject* np = own(o, PyImport_ImportModule("numpy"));
  if (!np) return -1;
  PyObject* stream_cls = own(o, PyObject_GetAttrString(mod, "Zorvan3ASR17BStreamASR"));
  if (!stream_cls) return -1;
  PyObject* offline_cls = own(o, PyObject_GetAttrString(mod, "Zorvan3ASR17BOfflineASR"));
  if (!offline_cls) return -1;
  PyObject* stream = own(o, PyObject_CallNoArgs(stream_cls));
  if (!stream) return -1;
  PyObject* offline = own(o, PyObject_CallNoArgs(offline_cls));
  if (!offline) return -1;
  PyObject* segment = own(o, zeros(np, 48000));
  if (!segment) return -1;
  PyObject* tail = own(o, zeros(np, 8000));
  if (!tail) return -1;
  PyObject* utterance = own(o, zeros(np, 16000));
  if (!utterance) return -1;

  PyObject* res = own(o, PyObject_CallMethod(stream, "stream_generate", "O", segment));
  if (print_records(round, "stream chunk", res) < 0) return -1;
  res = own(o, PyObject_CallMethod(stream, "stream_generate", "OO", tail, Py_True));
  if (print_records(round, "stream final", res) < 0) return -1;
  res = own(o, PyObject_CallMethod(offline, "transcribe", "O", utterance));
  return print_records(round, "offline", res);
}

/* Streams 48000 + 8000 samples (one segment, then the tail) and transcribes
 * 16000 samples offline; -1 with an exception set on failure. */
static int use_engines(int round, PyObject* mod) {
  Owned owned = {{NULL}, 0};
  int status = stream_and_transcribe(round, mod, &owned);
  drop_all(&owned);
  return status;
}

/* After a failed import: the same import fails the same way again, and the
 * interpreter still imports and runs other code. */
static void after_refusal(int round) {
  PyObject* again = PyImport_ImportModule("models.zorvan3_asr_17b");
  if (again) {
    printf("round %d: second import succeeded\n", round);
    Py_DECREF(again);
  } else {
    report_error(round, "second import");
  }
  PyObject* json = PyImport_ImportModule("json");
  PyObject* text = json ? PyObject_CallMethod(json, "dumps", "(i)", 7) : NULL;
  const char* utf8 = text ? PyUnicode_AsUTF8(text) : NULL;
  if (utf8) {
    printf("round %d: interpreter works: %s\n", round, utf8);
  } else {
    report_error(round, "interpreter");
  }
  Py_XDECREF(text);
  Py_XDECREF(json);
}

static void exit_hook_of_the_embedder(void) {}

/* 0 when the round ran to its end (whatever the module did), 1 when the
 * interpreter itself failed us. */
static int run_round(int round, int fill_exit_hooks, char** paths, int npaths) {
  Py_InitializeEx(0);
  if (!Py_IsInitialized()) {
    printf("round %d: interpreter did not start\n", round);
    return 1;
  }
  if (fill_exit_hooks) {
    while (Py_AtExit(exit_hook_of_the_embedder) == 0) {
    }
    printf("round %d: exit hooks full\n", round);
  }
  if (prepend_paths(paths, npaths) < 0) {
    report_error(round, "sys.path");
    Py_FinalizeEx();
    return 1;
  }
  PyObject* mod = PyImport_ImportModule("models.zorvan3_asr_17b");
  if (!mod) {
    report_error(round, "import");
    after_refusal(round);
  } else {
    int classes = check_classes(round, mod);
    if (classes < 0) {
      report_error(round, "classes");
    } else if (classes == 1) {
      printf("round %d: classes ok\n", round);
      if (use_engines(round, mod) < 0) report_error(round, "engines");
    }
    Py_DECREF(mod);
  }
  int fin = Py_FinalizeEx();
  printf("round %d: finalized %d\n", round, fin);
  fflush(stdout);
  return fin == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  int fill_exit_hooks = argc > 1 && strcmp(argv[1], "--fill-exit-hooks") == 0;
  char** args = argv + 1 + fill_exit_hooks;
  int nargs = argc - 1 - fill_exit_hooks;
  if (nargs < 1) {
    fprintf(stderr, "usage: %s [--fill-exit-hooks] ROUNDS PATH...\n", argv[0]);
    return 2;
  }
  int rounds = atoi(args[0]);
  int failed = 0;
  for (int r = 1; r <= rounds; r++) {
    failed |= run_round(r, fill_exit_hooks && r == 1, args + 1, nargs - 1);
  }
  return failed;
}
