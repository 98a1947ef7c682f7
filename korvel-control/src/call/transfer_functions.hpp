#pragma once
// The module functions is_transfer_final and transfer_outcome.

#include <Python.h>

namespace korvel::control::python {

PyMethodDef& is_transfer_final_definition();
PyMethodDef& transfer_outcome_definition();

}  // namespace korvel::control::python
