#pragma once
// ControlClient.originate: a new outbound call under a channel id the application chooses.

#include <Python.h>

namespace korvel::control::python {

// The method table entry of ControlClient.originate.
PyMethodDef control_client_originate_method();

}  // namespace korvel::control::python
