#pragma once
// `async with` for the classes that close on the way out: __aenter__ resolves to the object
// itself, __aexit__ closes its state and resolves to None, so that an exception raised in
// the block goes on.

#include <Python.h>

#include <string_view>
#include <utility>

#include "capi/py_error.hpp"
#include "capi/py_ref.hpp"
#include "capi/shared_state_object.hpp"
#include "convert/arguments.hpp"

namespace korvel::control::python {

// An awaitable that resolves to `value` (empty for None) as soon as it is awaited.
PyResult<PyRef> resolved_awaitable(PyRef value);

// The __aenter__ body.
PyResult<PyRef> enter_async_context(PyObject* self);

// The __aexit__ body of a class laid out for `State`, whose close() returns at once. It
// takes the exception triple, or anything else, positionally, and ignores it.
template <class State, const ArgumentDescription<0>& Description>
PyResult<PyRef> exit_async_context(PyObject* self, const CallArguments& arguments) {
    auto bound = bind(Description, arguments);
    if (!bound) return std::move(bound).error();
    state_of<State>(self)->close();
    return resolved_awaitable(PyRef());
}

}  // namespace korvel::control::python
