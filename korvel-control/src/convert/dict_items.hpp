#pragma once
// The entries of a dict in its iteration order, each held, taken in one pass inside the
// dict's critical section so that the walk sees one consistent state.

#include <Python.h>

#include <utility>
#include <vector>

#include "capi/py_ref.hpp"

namespace korvel::control::python {

std::vector<std::pair<PyRef, PyRef>> dict_items(PyObject* dict);

}  // namespace korvel::control::python
