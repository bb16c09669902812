// A dictionary watcher of the module's own, registered on first use.
#pragma once
#include "outside/ref.h"

namespace zorvan {

class DictWatcher {
 public:
  explicit constexpr DictWatcher(PyDict_WatchCallback callback) noexcept : callback_(callback) {}
  DictWatcher(const DictWatcher&) = delete;
  DictWatcher& operator=(const DictWatcher&) = delete;

  // Watches `dict` from now on. False (no exception set) when that is not
  // possible: not an exact dict, or no watcher to be had.
  bool watch(PyObject* dict) noexcept {
    if (failed_ || !PyDict_CheckExact(dict)) return false;
    if (id_ < 0) {
      const int id = PyDict_AddWatcher(callback_);
      if (id < 0) {
        PyErr_Clear();
        failed_ = true;
        return false;
      }
      id_ = id;
    }
    if (PyDict_Watch(id_, dict) < 0) {
      PyErr_Clear();
      return false;
    }
    return true;
  }

  void unwatch(PyObject* dict) noexcept {
    if (id_ >= 0 && PyDict_Unwatch(id_, dict) < 0) PyErr_Clear();
  }

 private:
  PyDict_WatchCallback callback_;
  int id_ = -1;  // -1: not registered (yet, or it could not be)
  bool failed_ = false;
};

}  // namespace zorvan
