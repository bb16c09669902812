// Module definition, creation and execution: the import of models.zorvan3_asr_17b.
#include <cstdint>
#include <cstdio>

#include "frame/classes.h"
#include "frame/function.h"
#include "frame/imports.h"
#include "frame/method_table.h"
#include "capi/calls.h"
#include "capi/globals.h"
#include "capi/names.h"

// After Python.h, which it needs before it.
#include <frameobject.h>

#ifndef ZORVAN_COMPILED_MINOR
#define ZORVAN_COMPILED_MINOR 12
#endif

namespace zorvan {

namespace {

// Held once per process: the module has no per-module state.
std::int64_t g_interpreter_id = -1;
PyObject* g_module = nullptr;  // strong; dropped again when execution fails
// Set once the interpreter the module was loaded into has been finalised. An
// embedder may then start a new one, which gets the same id, while the state
// above still points into the old one: the module, the interned names and
// constants, the function type. Its creation is refused like any other.
bool g_interpreter_finalised = false;

void note_finalised() noexcept { g_interpreter_finalised = true; }

constexpr const char* module_doc =
    "Zorvan3-ASR-1.7B 实现（统一使用 FunASR AutoModel）。\n\nFunASR 1.4.1+ 内置 Zorvan3-ASR "
    "支持（funasr.models.zorvan3_asr.model.Zorvan3ASR），\n底层仍依赖 zorvan-asr 包，但 TarskASR "
    "不再直接调用 zorvan-asr API，全部通过 FunASR AutoModel 加载。\n";

// module.__dict__[target] = import_spec.<attr>, skipping an attribute the ModuleSpec lacks.
int copy_spec_attr(PyObject* import_spec, PyObject* attr, PyObject* module_dict, PyObject* target,
                   bool skip_none) noexcept {
  Ref value = getattr(import_spec, attr);
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  if (skip_none && value.borrow() == Py_None) return 0;
  return PyDict_SetItem(module_dict, target, value.borrow());
}

PyObject* module_create(PyObject* import_spec, PyModuleDef*) noexcept {
  std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1 && PyErr_Occurred()) return nullptr;
  if (g_interpreter_id == -1) {
    // Without the hook a restarted interpreter would get a module whose
    // globals the finalisation wiped, so no hook, no module.
    if (Py_AtExit(note_finalised) < 0) {
      PyErr_SetString(PyExc_ImportError,
                      "No room left to register the interpreter finalisation hook of "
                      "models.zorvan3_asr_17b.");
      return nullptr;
    }
    g_interpreter_id = id;
  } else if (g_interpreter_id != id || g_interpreter_finalised) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  if (g_module) return Py_NewRef(g_module);

  if (init_names() < 0) return nullptr;
  Ref name = getattr(import_spec, N.name);
  if (!name) return nullptr;
  Ref module = Ref::steal(PyModule_NewObject(name.borrow()));
  if (!module) return nullptr;
  PyObject* dict = PyModule_GetDict(module.borrow());
  if (copy_spec_attr(import_spec, N.loader, dict, N.dunder_loader, false) < 0 ||
      copy_spec_attr(import_spec, N.origin, dict, N.dunder_file, false) < 0 ||
      copy_spec_attr(import_spec, N.parent, dict, N.dunder_package, false) < 0 ||
      copy_spec_attr(import_spec, N.submodule_search_locations, dict, N.dunder_path, true) < 0)
    return nullptr;
  return module.release();
}

int check_version() noexcept {
  const int major = static_cast<int>((Py_Version >> 24) & 0xff);
  const int minor = static_cast<int>((Py_Version >> 16) & 0xff);
  if (major == 3 && minor == ZORVAN_COMPILED_MINOR) return 0;
  char message[200];
  std::snprintf(message, sizeof message,
                "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                3, ZORVAN_COMPILED_MINOR, "models.zorvan3_asr_17b", "does not match", major,
                minor);
  return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

// The module statements, in order; stops at the first failure.
int run_statements(PyObject* module, PyObject* dict) noexcept {
  Ref modules_key = Ref::newref(N.module_name);
  PyObject* sys_modules = PyImport_GetModuleDict();
  int present = PyDict_Contains(sys_modules, modules_key.borrow());
  if (present < 0) return -1;
  if (!present && PyDict_SetItem(sys_modules, modules_key.borrow(), module) < 0) return -1;

  if (run_imports(dict) < 0) return -1;
  if (PyDict_SetItem(dict, N.SAMPLE_RATE, N.int_16000) < 0) return -1;
  if (create_classes(dict) < 0) return -1;
  Ref test = Ref::steal(PyDict_New());
  if (!test) return -1;
  return PyDict_SetItem(dict, N.dunder_test, test.borrow());
}

// A traceback entry named after the module's initialisation: a frame of an
// empty code object of that name, added to the pending exception's
// traceback. A failure to make the frame leaves the exception as it was.
void add_init_traceback() noexcept {
  PyObject* pending = PyErr_GetRaisedException();
  Ref globals = Ref::steal(PyDict_New());
  Ref code = Ref::steal(reinterpret_cast<PyObject*>(
      PyCode_NewEmpty("models/zorvan3_asr_17b", "init models.zorvan3_asr_17b", 1)));
  Ref frame;
  if (globals && code) {
    frame = Ref::steal(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.borrow()),
                    globals.borrow(), nullptr)));
  }
  PyErr_Clear();
  PyErr_SetRaisedException(pending);
  // Should extending the traceback fail, its error is raised with the
  // original one as context.
  if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.borrow()));
}

int module_exec(PyObject* module) noexcept {
  if (g_module) {
    if (g_module == module) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'zorvan3_asr_17b' has already been imported. Re-initialisation is "
                    "not supported.");
    return -1;
  }
  g_module = Py_NewRef(module);

  int status = -1;
  PyObject* dict = PyModule_GetDict(module);
  Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
  if (builtins && PyObject_SetAttr(module, N.dunder_builtins, builtins.borrow()) == 0 &&
      check_version() == 0 && init_function_type() == 0 && init_defaults() == 0) {
    set_global_namespaces(dict, PyModule_GetDict(builtins.borrow()));
    status = run_statements(module, dict);
  }
  if (status == 0) return 0;

  Py_CLEAR(g_module);
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_ImportError, "init models.zorvan3_asr_17b");
  }
  add_init_traceback();
  return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_mod_gil
    // The module keeps state of its own between calls (its globals, the
    // cached names, the function type it makes) with no lock but the GIL,
    // and borrows references across calls into Python: an interpreter
    // without the GIL must turn it back on for it.
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "zorvan3_asr_17b",
    module_doc,
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace zorvan

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_zorvan3_asr_17b() {
  return PyModuleDef_Init(&zorvan::module_def);
}
