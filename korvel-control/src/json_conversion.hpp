#pragma once
// JSON values to Python objects and back, both through JSON text and the interpreter's own
// json module, so that Python sees exactly what json.loads and json.dumps make of them.

#include <Python.h>

#include "korvel/control/client_error.hpp"
#include "korvel/control/protocol.hpp"
#include "py_error.hpp"
#include "py_ref.hpp"

namespace korvel::control::python {

// The calling thread must be attached. Objects come back with their keys sorted.
PyResult<PyRef> value_to_python(const Json& value);

// Null or None gives JSON null. Non-finite floats and nesting deeper than 128 levels are
// refused with ValueError; errors of json.dumps propagate unchanged.
PyResult<Json> python_to_value(PyObject* object);

// What an asynchronous body resolves to for a reply's result: the result as a Python
// object, converted under the lifecycle guard, or the refusal as a ControlError. Callable
// on any thread.
PyResult<PyRef> reply_to_python(Result<Json> reply);

}  // namespace korvel::control::python
