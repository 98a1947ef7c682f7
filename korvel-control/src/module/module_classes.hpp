#pragma once
// The classes the module adds, in the order it adds them and lists them in __all__.

#include <Python.h>

#include <span>
#include <string_view>

#include "capi/py_error.hpp"

namespace korvel::control::python {

struct ModuleClass {
    std::string_view name;
    // The class's type object, borrowed from its process-wide cell (filled on first use).
    PyResult<PyObject*> (*type_object)();
};

std::span<const ModuleClass> module_classes();

}  // namespace korvel::control::python
