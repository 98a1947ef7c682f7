#pragma once
// The module's exception, and the conversion of every protocol-client failure into it.

#include <Python.h>

#include <string>

#include "capi/py_error.hpp"
#include "korvel/control/error.hpp"

namespace korvel::control::python {

// The ControlError type, borrowed, or null with an exception set; made once per process.
PyObject* control_error_type();

// Deferred ControlErrors: made into an exception object only when raised in Python.
PyError control_error_from_str(const char* message);
PyError control_error_from_string(std::string message);

// A ControlError with the error's display text and `code` set to the wire name of a
// refusal's code, or None. Callable on any thread: once the interpreter is going away it
// stays deferred and gets no `code` at all.
PyError to_control_error(ClientError error);

// What a body ends with when it may no longer turn its outcome into Python objects.
PyError interpreter_gone_error();

}  // namespace korvel::control::python
