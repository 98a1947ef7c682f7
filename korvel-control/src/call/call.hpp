#pragma once
// The Python class Call: one handed-over call, a thin handle on its CallHandle.

#include <Python.h>

#include <memory>

#include "capi/py_error.hpp"
#include "capi/py_ref.hpp"

namespace korvel::control {
class CallHandle;
}

namespace korvel::control::python {

// The class's type object, borrowed from its process-wide cell (filled on first use).
PyResult<PyObject*> call_type_object();

// A new Call around `handle`. The calling thread must be attached.
PyResult<PyRef> new_call_object(std::shared_ptr<korvel::control::CallHandle> handle);

}  // namespace korvel::control::python
