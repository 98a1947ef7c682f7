#pragma once
// The instance layout of the module's classes: the object header and one shared reference
// to the state that holds everything. Methods and asynchronous bodies take their own
// references to the state, so a body outlives the object that started it.

#include <Python.h>

#include <memory>
#include <string_view>

#include "capi/py_error.hpp"
#include "capi/py_ref.hpp"

namespace korvel::control::python {

template <class State>
struct SharedStateObject {
    PyObject object_header;
    std::shared_ptr<State> state;
};

template <class State>
SharedStateObject<State>* as_shared_state_object(PyObject* self) {
    return reinterpret_cast<SharedStateObject<State>*>(self);
}

// The state of `self`, which must be an instance of a class laid out for `State`.
template <class State>
const std::shared_ptr<State>& state_of(PyObject* self) {
    return as_shared_state_object<State>(self)->state;
}

// A new instance of `type` around `state`; on failure the state reference is released.
template <class State>
PyResult<PyRef> create_shared_state_object(PyTypeObject* type, std::shared_ptr<State> state) {
    PyObject* object = PyType_GenericAlloc(type, 0);
    if (object == nullptr) return PyError::fetch();
    std::construct_at(&as_shared_state_object<State>(object)->state, std::move(state));
    return PyRef::steal(object);
}

// The tp_dealloc of such a class.
template <class State>
void shared_state_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    std::destroy_at(&as_shared_state_object<State>(self)->state);
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free(self);
    Py_DECREF(type);
}

// PyType_FromSpec, with a refusal reported as an internal fault naming the class.
PyResult<PyRef> create_type_object(PyType_Spec& spec, std::string_view class_name);

// The flags shared by the module's classes: not subclassable, immutable, no instance dict
// and no weak references (neither is asked for).
inline constexpr unsigned int class_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;

}  // namespace korvel::control::python
