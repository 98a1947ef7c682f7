#pragma once
// A Python exception carried as a value: either an exception object already made, or a
// deferred one (a type and a message) that is made only when it reaches Python, so that
// runtime threads can build and pass errors without entering the interpreter.

#include <Python.h>

#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "capi/py_ref.hpp"

namespace korvel::control::python {

class PyError {
  public:
    // Returns the exception type, borrowed, or null with a Python exception set.
    using TypeGetter = PyObject* (*)();

    // Takes the current exception of the calling thread; one must be set.
    static PyError fetch();
    static PyError from_exception(PyRef exception);
    static PyError deferred(TypeGetter type, std::string message);

    static PyError type_error(std::string message);
    static PyError value_error(std::string message);
    static PyError overflow_error(std::string message);
    // A broken invariant of the module, reported with its message.
    static PyError internal_fault(std::string message);

    PyError(PyError&&) noexcept = default;
    PyError& operator=(PyError&&) noexcept = default;

    bool is_deferred() const { return !exception_; }
    // The message a deferred error will carry; empty for an exception object.
    const std::string& deferred_message() const { return message_; }

    // The exception object; the calling thread must be attached. Never null: when the
    // object cannot be made, the error that prevented it stands in.
    PyRef into_exception() &&;
    // Sets the error as the calling thread's current exception.
    void restore() &&;
    // Adds `note` through the exception's add_note.
    PyError with_note(std::string_view note) &&;
    // PyErr_GivenExceptionMatches against `type`; the calling thread must be attached.
    bool matches(PyObject* type) const;

    // Needed by the result type's error(); stands for an unidentified internal fault.
    PyError() = default;

  private:
    PyRef exception_;
    TypeGetter type_ = nullptr;
    std::string message_;
};

template <class T>
using PyResult = boost::system::result<T, PyError>;

// A value demanded of a failed result: an internal fault, surfacing at the entry glue.
[[noreturn]] void throw_exception_from_error(const PyError& error,
                                             const boost::source_location& location);

// object.name() or object.name(argument). Unlike PyObject_CallMethod with "O", a tuple
// argument is passed as one argument.
PyResult<PyRef> call_method(PyObject* object, const char* name, PyObject* argument = nullptr);

// The text of a Python str for messages; characters UTF-8 cannot hold become escapes.
std::string display_text(PyObject* text);
// The `__name__` of an object's type, for messages.
std::string type_name(PyObject* object);

}  // namespace korvel::control::python
