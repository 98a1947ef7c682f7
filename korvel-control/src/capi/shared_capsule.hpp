#pragma once
// A capsule holding one shared reference to a C++ object, so that a Python callable can
// carry C++ state (the `self` of a function made with PyCFunction_New).

#include <Python.h>

#include <memory>

#include "capi/py_error.hpp"
#include "capi/py_ref.hpp"

namespace korvel::control::python {

namespace detail {

inline constexpr const char* shared_capsule_name = "korvel_control.shared";

template <class T>
void destroy_shared_capsule(PyObject* capsule) noexcept {
    std::unique_ptr<std::shared_ptr<T>> held(
        static_cast<std::shared_ptr<T>*>(PyCapsule_GetPointer(capsule, shared_capsule_name)));
}

}  // namespace detail

template <class T>
PyResult<PyRef> make_shared_capsule(std::shared_ptr<T> value) {
    auto held = std::make_unique<std::shared_ptr<T>>(std::move(value));
    auto capsule = PyRef::steal(
        PyCapsule_New(held.get(), detail::shared_capsule_name, detail::destroy_shared_capsule<T>));
    if (!capsule) return PyError::fetch();
    static_cast<void>(held.release());
    return capsule;
}

// The reference held by a capsule made by make_shared_capsule<T>.
template <class T>
const std::shared_ptr<T>& shared_capsule_pointer(PyObject* capsule) {
    return *static_cast<std::shared_ptr<T>*>(
        PyCapsule_GetPointer(capsule, detail::shared_capsule_name));
}

template <class T>
T& shared_capsule_value(PyObject* capsule) {
    return *shared_capsule_pointer<T>(capsule);
}

}  // namespace korvel::control::python
