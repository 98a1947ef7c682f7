#include "bridge/lifecycle.hpp"

#include "bridge/logging_bridge.hpp"

namespace korvel::control::python {

std::atomic<bool> INTERPRETER_GOING_AWAY{false};

bool interpreter_accepts_attach() {
    return Py_IsInitialized() != 0 && Py_IsFinalizing() == 0;
}

Attachment::Attachment() : state_(PyGILState_Ensure()) {}

Attachment::~Attachment() {
    PyGILState_Release(state_);
}

namespace {

PyResult<PyRef> mark_interpreter_going_away(PyObject*) {
    flush_logging_and_close_guard();
    return PyRef();
}

constexpr auto mark_interpreter_going_away_arguments =
    describe_arguments("", "_mark_interpreter_going_away");

PyMethodDef mark_interpreter_going_away_method =
    method_without_arguments<mark_interpreter_going_away, mark_interpreter_going_away_arguments>(
        "The atexit hook that stops the module's runtime tasks from re-entering Python.\n\n"
        "Registered when the module is imported, so that it fires before the interpreter\n"
        "tears anything down. From then on, for the rest of the process, replies and events\n"
        "are no longer turned into Python objects and no call is handed to a handler.");

}  // namespace

PyMethodDef& mark_interpreter_going_away_definition() {
    return mark_interpreter_going_away_method;
}

}  // namespace korvel::control::python
