#pragma once
// The one owning handle for a Python reference.

#include <Python.h>

#include <utility>

namespace korvel::control::python {

// True when the calling thread is attached to the interpreter and may touch objects.
bool thread_is_attached();

// Releases every reference that was dropped on a thread not attached to the interpreter.
// The calling thread must be attached.
void drain_pending_releases();

class PyRef {
  public:
    PyRef() = default;
    // Takes over a new reference (or null, which makes an empty handle).
    static PyRef steal(PyObject* object) { return PyRef(object); }
    // Takes a new reference to a borrowed object; the calling thread must be attached.
    static PyRef borrow(PyObject* object) {
        Py_XINCREF(object);
        return PyRef(object);
    }
    static PyRef none() { return borrow(Py_None); }

    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { reset(); }

    PyObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

    // A second reference to the same object; the calling thread must be attached.
    PyRef clone() const { return borrow(object_); }
    // Hands the reference to the caller, who then owns it.
    [[nodiscard]] PyObject* release() && { return std::exchange(object_, nullptr); }
    // Drops the reference now when the thread is attached, otherwise queues it for the
    // next thread that enters the module.
    void reset() noexcept {
        // Most handles dropped are empty ones, moved from.
        if (object_ != nullptr) drop(std::exchange(object_, nullptr));
    }

  private:
    explicit PyRef(PyObject* object) : object_(object) {}

    static void drop(PyObject* object) noexcept;

    PyObject* object_ = nullptr;
};

}  // namespace korvel::control::python
