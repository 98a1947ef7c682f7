#pragma once
// ControlClient.originate: a new outbound call under a channel id the application chooses.

#include <Python.h>

#include "arguments.hpp"
#include "py_error.hpp"
#include "py_ref.hpp"

namespace korvel::control::python {

PyResult<PyRef> control_client_originate(PyObject* self, const CallArguments& arguments);

extern const char control_client_originate_doc[];

}  // namespace korvel::control::python
