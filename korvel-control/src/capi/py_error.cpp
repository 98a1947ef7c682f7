/*
 * Builds PyError values either from an exception already raised or from a type getter and a
 * message that are kept until the error reaches Python. There into_exception makes the object, and
 * restore, with_note and matches all work from that object or from the deferred type. The file
 * also holds small helpers for calling methods and for putting text and type names into messages.
 */
#include "capi/py_error.hpp"

#include <stdexcept>

namespace korvel::control::python {

namespace {

// The types are returned by getters, so a deferred error stores only a function pointer and reads
// the type only when the error is made on an attached thread.
PyObject* type_error_type() {
    return PyExc_TypeError;
}
PyObject* value_error_type() {
    return PyExc_ValueError;
}
PyObject* overflow_error_type() {
    return PyExc_OverflowError;
}
PyObject* internal_fault_type() {
    return PyExc_SystemError;
}

}  // namespace

PyError PyError::fetch() {
    PyError error;
    error.exception_ = PyRef::steal(PyErr_GetRaisedException());
    // PyErr_GetRaisedException gives null when no exception is set; the error then becomes a
    // deferred internal fault instead of an empty one.
    if (!error.exception_) {
        error.type_ = internal_fault_type;
        error.message_ = "an error was reported without a Python exception";
    }
    return error;
}

PyError PyError::from_exception(PyRef exception) {
    PyError error;
    error.exception_ = std::move(exception);
    return error;
}

PyError PyError::deferred(TypeGetter type, std::string message) {
    PyError error;
    error.type_ = type;
    error.message_ = std::move(message);
    return error;
}

PyError PyError::type_error(std::string message) {
    return deferred(type_error_type, std::move(message));
}
PyError PyError::value_error(std::string message) {
    return deferred(value_error_type, std::move(message));
}
PyError PyError::overflow_error(std::string message) {
    return deferred(overflow_error_type, std::move(message));
}
PyError PyError::internal_fault(std::string message) {
    return deferred(internal_fault_type, std::move(message));
}

PyRef PyError::into_exception() && {
    if (exception_) return std::move(exception_);
    // A default-constructed error has no getter and becomes a SystemError.
    PyObject* type = type_ ? type_() : PyExc_SystemError;
    // Each failure while making the exception returns the exception that this failure raised in
    // place of the intended one.
    if (type == nullptr) return std::move(fetch().exception_);
    auto message = PyRef::steal(
        PyUnicode_DecodeUTF8(message_.data(), static_cast<Py_ssize_t>(message_.size()), "replace"));
    if (!message) return std::move(fetch().exception_);
    auto exception = PyRef::steal(PyObject_CallOneArg(type, message.get()));
    if (!exception) return std::move(fetch().exception_);
    return exception;
}

void PyError::restore() && {
    PyErr_SetRaisedException(std::move(*this).into_exception().release());
}

PyError PyError::with_note(std::string_view note) && {
    PyRef exception = std::move(*this).into_exception();
    auto text = PyRef::steal(
        PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "replace"));
    // When the note cannot be made or added, the error returned is the one raised while doing so,
    // not the original exception.
    if (!text) return fetch();
    auto added = call_method(exception.get(), "add_note", text.get());
    if (!added) return std::move(added).error();
    return from_exception(std::move(exception));
}

bool PyError::matches(PyObject* type) const {
    if (exception_) return PyErr_GivenExceptionMatches(exception_.get(), type) != 0;
    PyObject* own = type_ ? type_() : PyExc_SystemError;
    if (own == nullptr) {
        // A getter that fails leaves an exception set; clearing it lets matches answer false
        // without leaving an exception behind.
        PyErr_Clear();
        return false;
    }
    return PyErr_GivenExceptionMatches(own, type) != 0;
}

void throw_exception_from_error(const PyError& error, const boost::source_location&) {
    // Reached when a failed PyResult is used as a value; the trampolines catch the logic_error and
    // raise it as an internal fault that carries the deferred message.
    throw std::logic_error(error.is_deferred()
                               ? "a failed result was used as a value: " + error.deferred_message()
                               : "a failed result was used as a value");
}

PyResult<PyRef> call_method(PyObject* object, const char* name, PyObject* argument) {
    auto method_name = PyRef::steal(PyUnicode_InternFromString(name));
    if (!method_name) return PyError::fetch();
    auto result = PyRef::steal(
        argument == nullptr ? PyObject_CallMethodNoArgs(object, method_name.get())
                            : PyObject_CallMethodOneArg(object, method_name.get(), argument));
    if (!result) return PyError::fetch();
    return result;
}

std::string display_text(PyObject* text) {
    Py_ssize_t size = 0;
    // This fails on lone surrogates, which UTF-8 cannot encode; the fallback writes them as
    // backslash escapes, and "?" stands in when even that fails.
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) return std::string(utf8, size);
    PyErr_Clear();
    auto encoded = PyRef::steal(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
    if (!encoded) {
        PyErr_Clear();
        return "?";
    }
    return std::string(PyBytes_AS_STRING(encoded.get()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
}

std::string type_name(PyObject* object) {
    auto name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
    if (!name) {
        PyErr_Clear();
        return "?";
    }
    return display_text(name.get());
}

}  // namespace korvel::control::python
