#pragma once
// A process-wide cell filled with one Python object on first use and kept for the rest of
// the process (type objects, the exception type, callback functions).

#include <Python.h>

#include <atomic>
#include <utility>

#include "capi/py_error.hpp"
#include "capi/py_ref.hpp"

namespace korvel::control::python {

class ObjectCell {
  public:
    // The object, borrowed; `make` (returning PyResult<PyRef>) fills the cell the first
    // time. The calling thread must be attached; concurrent first uses make it once.
    template <class Make>
    PyResult<PyObject*> get_or_init(Make&& make) {
        if (PyObject* object = object_.load(std::memory_order_acquire)) return object;
        // A PyMutex detaches the waiting thread, so a first use that waits never blocks a
        // collection the filling thread may need.
        struct Lock {
            explicit Lock(PyMutex& mutex) : mutex(mutex) { PyMutex_Lock(&mutex); }
            ~Lock() { PyMutex_Unlock(&mutex); }
            PyMutex& mutex;
        } lock(mutex_);
        PyObject* object = object_.load(std::memory_order_relaxed);
        if (object == nullptr) {
            PyResult<PyRef> made = std::forward<Make>(make)();
            if (!made) return std::move(made).error();
            object = std::move(*made).release();
            object_.store(object, std::memory_order_release);
        }
        return object;
    }

  private:
    std::atomic<PyObject*> object_{nullptr};
    PyMutex mutex_{};
};

// The interned str `text`, kept in `cell` from its first use; for names called often.
inline PyResult<PyObject*> interned_name(ObjectCell& cell, const char* text) {
    return cell.get_or_init([text]() -> PyResult<PyRef> {
        auto name = PyRef::steal(PyUnicode_InternFromString(text));
        if (!name) return PyError::fetch();
        return name;
    });
}

// object.<name>() through the interned name kept in `cell`.
inline PyResult<PyRef> call_named_method(PyObject* object, ObjectCell& cell, const char* name) {
    auto interned = interned_name(cell, name);
    if (!interned) return std::move(interned).error();
    auto result = PyRef::steal(PyObject_CallMethodNoArgs(object, *interned));
    if (!result) return PyError::fetch();
    return result;
}

}  // namespace korvel::control::python
