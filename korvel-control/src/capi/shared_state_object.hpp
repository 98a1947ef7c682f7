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
// The collector sees the object only once its state is in place.
template <class State>
PyResult<PyRef> create_shared_state_object(PyTypeObject* type, std::shared_ptr<State> state) {
    auto* object = PyObject_GC_New(SharedStateObject<State>, type);
    if (object == nullptr) return PyError::fetch();
    std::construct_at(&object->state, std::move(state));
    PyObject_GC_Track(object);
    return PyRef::steal(reinterpret_cast<PyObject*>(object));
}

// The state is shared with the bodies in flight (a run, a command, a connect), which run on
// runtime threads and may use what it holds. The Python references in it are this object's
// alone only while this object is the state's only owner: then no runtime thread holds the
// state, and none can come to, since a new owner is only ever copied from an existing one
// (nothing keeps a weak reference to a state). So the collector is shown them, and tp_clear
// drops them, only then; otherwise they count as the runtime's, as roots. While a collection
// runs the count can only fall: runtime threads let go of their copies, and only an attached
// thread holding this object could add one.
template <class State>
bool state_is_owned_by_object_alone(PyObject* self) {
    return as_shared_state_object<State>(self)->state.use_count() == 1;
}

// The tp_traverse of such a class: `State::traverse(visit, arg)` visits what the state holds.
template <class State>
int shared_state_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    if (!state_is_owned_by_object_alone<State>(self)) return 0;
    return state_of<State>(self)->traverse(visit, arg);
}

// The tp_clear of such a class: `State::clear_references()` drops what the state holds and
// leaves it usable.
template <class State>
int shared_state_clear(PyObject* self) noexcept {
    if (state_is_owned_by_object_alone<State>(self)) state_of<State>(self)->clear_references();
    return 0;
}

// The tp_dealloc of such a class.
template <class State>
void shared_state_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    PyTypeObject* type = Py_TYPE(self);
    std::destroy_at(&as_shared_state_object<State>(self)->state);
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free(self);
    Py_DECREF(type);
}

// PyType_FromSpec, with a refusal reported as an internal fault naming the class.
PyResult<PyRef> create_type_object(PyType_Spec& spec, std::string_view class_name);

// The flags shared by the module's classes: not subclassable, immutable, no instance dict
// and no weak references (neither is asked for), and part of the cyclic collector, since
// each holds Python objects.
inline constexpr unsigned int class_flags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC;

}  // namespace korvel::control::python
