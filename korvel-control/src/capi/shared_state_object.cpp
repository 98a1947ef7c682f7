/*
 * Makes a heap type from a spec; a refusal clears the interpreter's exception and becomes an
 * internal fault that names the class.
 */
#include "capi/shared_state_object.hpp"

#include <format>

namespace korvel::control::python {

PyResult<PyRef> create_type_object(PyType_Spec& spec, std::string_view class_name) {
    auto type = PyRef::steal(PyType_FromSpec(&spec));
    if (!type) {
        PyErr_Clear();
        return PyError::internal_fault(
            std::format("failed to create type object for `{}`", class_name));
    }
    return type;
}

}  // namespace korvel::control::python
