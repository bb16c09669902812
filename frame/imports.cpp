// Absolute imports with the semantics of `import x` and `from x import a, b`.
#include "frame/imports.h"

#include "capi/calls.h"

namespace zorvan {

namespace {

struct ImportStmt {
  const char* module;
  const char* bind_as;            // whole-module import: the global name
  const char* const names[4];     // from-import: the requested names
  int nnames;
};

constexpr ImportStmt statements[] = {
    {"threading", "threading", {}, 0},
    {"time", "time", {}, 0},
    {"typing", nullptr, {"Any", "Dict", "List", "Optional"}, 4},
    {"numpy", "np", {}, 0},
    {"funasr", nullptr, {"AutoModel"}, 1},
    {"tarsk_asr_log", nullptr, {"logger"}, 1},
    {"models.base_asr", nullptr, {"BaseASR", "resolve_device"}, 2},
    {"utils.audio", nullptr, {"normalize_audio"}, 1},
    {"utils.model_manager", nullptr, {"resolve_modelscope_cache"}, 1},
    {"tarsk_asr_config", nullptr, {"ModelType"}, 1},
};

Ref call_import(PyObject* name, PyObject* module_dict, PyObject* fromlist) noexcept {
  Ref locals = Ref::steal(PyDict_New());
  if (!locals) return nullptr;
  return Ref::steal(
      PyImport_ImportModuleLevelObject(name, module_dict, locals.borrow(), fromlist, 0));
}

// 1 when `module` has every requested name, 0 when one is missing.
int has_all(PyObject* module, const Ref* names, int n) noexcept {
  for (int i = 0; i < n; ++i) {
    int found = hasattr(module, names[i].borrow());
    if (found <= 0) return found;
  }
  return 1;
}

// `from module import name`: the attribute, else the submodule entry in
// sys.modules, else ImportError.
Ref import_from(PyObject* module, PyObject* module_name, PyObject* name) noexcept {
  Ref value = getattr(module, name);
  if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
  PyErr_Clear();
  Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", module_name, name));
  if (!full) return nullptr;
  Ref sub = Ref::steal(PyImport_GetModule(full.borrow()));
  if (sub || PyErr_Occurred()) return sub;
  PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
  return nullptr;
}

int run_one(const ImportStmt& stmt, PyObject* module_dict) noexcept {
  Ref name = Ref::steal(PyUnicode_FromString(stmt.module));
  if (!name) return -1;
  Ref cached = Ref::steal(PyImport_GetModule(name.borrow()));
  if (!cached && PyErr_Occurred()) return -1;

  if (stmt.nnames == 0) {
    Ref module = cached ? std::move(cached) : call_import(name.borrow(), module_dict, nullptr);
    if (!module) return -1;
    return PyDict_SetItemString(module_dict, stmt.bind_as, module.borrow());
  }

  // Our own handles on the names: the import machinery may do what it likes
  // with the fromlist it is given.
  Ref names[4];
  for (int i = 0; i < stmt.nnames; ++i) {
    names[i] = Ref::steal(PyUnicode_InternFromString(stmt.names[i]));
    if (!names[i]) return -1;
  }
  Ref module;
  if (cached) {
    int complete = has_all(cached.borrow(), names, stmt.nnames);
    if (complete < 0) return -1;
    if (complete) module = std::move(cached);
  }
  if (!module) {
    Ref fromlist = Ref::steal(PyList_New(stmt.nnames));
    if (!fromlist) return -1;
    for (int i = 0; i < stmt.nnames; ++i)
      PyList_SET_ITEM(fromlist.borrow(), i, Py_NewRef(names[i].borrow()));
    module = call_import(name.borrow(), module_dict, fromlist.borrow());
    if (!module) return -1;
  }
  for (int i = 0; i < stmt.nnames; ++i) {
    Ref value = import_from(module.borrow(), name.borrow(), names[i].borrow());
    if (!value) return -1;
    if (PyDict_SetItem(module_dict, names[i].borrow(), value.borrow()) < 0) return -1;
  }
  return 0;
}

}  // namespace

int run_imports(PyObject* module_dict) noexcept {
  for (const ImportStmt& stmt : statements) {
    if (run_one(stmt, module_dict) < 0) return -1;
  }
  return 0;
}

}  // namespace zorvan
