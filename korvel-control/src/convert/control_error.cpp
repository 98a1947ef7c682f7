/*
 * Provides the module's ControlError exception type, created on first use and cached for the rest
 * of the process, and builds PyError values of that type. Plain messages stay deferred until
 * raised in Python. to_control_error makes the exception object at once while the interpreter is
 * still running, so that it can carry a `code` attribute. When the interpreter is gone, it falls
 * back to a deferred error with no `code`.
 */
#include "convert/control_error.hpp"

#include <optional>
#include <string_view>

#include "bridge/lifecycle.hpp"
#include "capi/object_cell.hpp"
#include "korvel/control/wire/error_code.hpp"

namespace korvel::control::python {

namespace {

// Holds the created type so that every later call returns the same object.
ObjectCell control_error_cell;

PyResult<PyRef> create_control_error_type() {
    auto type = PyRef::steal(PyErr_NewExceptionWithDoc(
        "korvel_control.ControlError",
        "Raised when a control command is rejected (carrying a stable `.code`) or the "
        "connection fails.",
        PyExc_Exception, nullptr));
    // Any pending Python error from the failed creation is dropped and replaced by an internal
    // fault with a fixed message.
    if (!type) {
        PyErr_Clear();
        return PyError::internal_fault("Failed to initialize new exception type.");
    }
    return type;
}

}  // namespace

PyObject* control_error_type() {
    auto type = control_error_cell.get_or_init(create_control_error_type);
    if (!type) {
        // A failed creation becomes the current Python exception, which gives the
        // null-with-exception-set result that callers expect.
        std::move(type).error().restore();
        return nullptr;
    }
    return *type;
}

PyError control_error_from_str(const char* message) {
    return PyError::deferred(control_error_type, message);
}

PyError control_error_from_string(std::string message) {
    return PyError::deferred(control_error_type, std::move(message));
}

PyError to_control_error(ClientError error) {
    // `code` stays empty unless the error is a rejection that carries a code, so connection
    // failures and code-less rejections get `code` = None.
    std::optional<std::string_view> code;
    if (error.kind() == ClientError::Kind::Rejected && error.code())
        code = wire_name(*error.code());
    // Formatted before attaching because both the lambda and the fallback below use it; the
    // fallback moves it only after the lambda is no longer run.
    std::string message = error.fmt();
    auto made = attach_if_running([&] {
        PyRef exception = control_error_from_string(message).into_exception();
        PyRef value = code ? PyRef::steal(PyUnicode_FromStringAndSize(
                                 code->data(), static_cast<Py_ssize_t>(code->size())))
                           : PyRef::none();
        // Failing to build or set `code` is swallowed, and the exception is still returned without
        // the attribute.
        if (!value || PyObject_SetAttrString(exception.get(), "code", value.get()) < 0)
            PyErr_Clear();
        return PyError::from_exception(std::move(exception));
    });
    // `made` is empty when attach_if_running declined to run the lambda.
    if (made) return std::move(*made);
    return control_error_from_string(std::move(message));
}

PyError interpreter_gone_error() {
    return control_error_from_str(
        "the Python interpreter shut down while this command was in flight");
}

}  // namespace korvel::control::python
