/*
 * Supports the Python tests with one embedded interpreter, started at the first SetUp and kept
 * across tests. A single global namespace dict is replaced at each SetUp, so names never carry
 * from one test into the next. run and evaluate execute code in that dict and report a failure as
 * a test failure with the described exception. describe turns a PyError into "Type: message" text
 * followed by any __notes__, one per line.
 */
#include "embedded_python.hpp"

#include <atomic>

#include "bridge/lifecycle.hpp"

namespace korvel::control::python::testing {

namespace {

PyObject* namespace_dict = nullptr;

void ensure_interpreter() {
    if (Py_IsInitialized()) return;
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    // Python does not install its own signal handlers, leaving the test runner's signal handling
    // as it was.
    config.install_signal_handlers = 0;
    const PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);
}

std::string text_of(PyObject* object) {
    auto string = PyRef::steal(PyObject_Str(object));
    if (!string) {
        PyErr_Clear();
        // A str() that itself raises is cleared and shown as ?, so describing never leaves a new
        // exception pending.
        return "?";
    }
    return display_text(string.get());
}

std::string describe_exception(PyObject* exception) {
    std::string described = type_name(exception) + ": " + text_of(exception);
    auto notes = PyRef::steal(PyObject_GetAttrString(exception, "__notes__"));
    // An exception without notes has no __notes__ attribute, and that lookup's error is cleared.
    if (!notes) {
        PyErr_Clear();
        return described;
    }
    const Py_ssize_t count = PyList_Size(notes.get());
    for (Py_ssize_t i = 0; i < count; ++i)
        described += "\n" + text_of(PyList_GetItem(notes.get(), i));
    return described;
}

}  // namespace

void PythonTest::SetUp() {
    ensure_interpreter();
    // Py_XDECREF accepts the nullptr present before the first test.
    Py_XDECREF(namespace_dict);
    namespace_dict = PyDict_New();
    PyDict_SetItemString(namespace_dict, "__builtins__", PyEval_GetBuiltins());
}

void PythonTest::TearDown() {
    // Cleared after every test, so one test setting it cannot make attach_if_running decline in
    // the next.
    INTERPRETER_GOING_AWAY.store(false, std::memory_order_relaxed);
    if (PyErr_Occurred())
        ADD_FAILURE() << "left with a Python exception: " << describe_current_exception();
}

void run(std::string_view code) {
    const std::string source(code);
    auto result =
        PyRef::steal(PyRun_String(source.c_str(), Py_file_input, namespace_dict, namespace_dict));
    if (!result)
        ADD_FAILURE() << "Python code failed: " << describe_current_exception() << "\n" << source;
}

PyRef evaluate(std::string_view expression) {
    const std::string source(expression);
    auto result =
        PyRef::steal(PyRun_String(source.c_str(), Py_eval_input, namespace_dict, namespace_dict));
    if (!result)
        ADD_FAILURE() << "Python expression failed: " << describe_current_exception() << "\n"
                      << source;
    return result;
}

bool evaluate_truth(std::string_view expression) {
    PyRef value = evaluate(expression);
    // A failed evaluation, already reported by evaluate, or -1 from PyObject_IsTrue yields false.
    return value && PyObject_IsTrue(value.get()) == 1;
}

void bind_name(const char* name, PyObject* object) {
    PyDict_SetItemString(namespace_dict, name, object);
}

void define_function(PyMethodDef& definition) {
    auto function = PyRef::steal(PyCFunction_New(&definition, nullptr));
    ASSERT_TRUE(function) << describe_current_exception();
    bind_name(definition.ml_name, function.get());
}

PyRef text(std::string_view value) {
    return PyRef::steal(
        PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

std::string describe(PyError error) {
    PyRef exception = std::move(error).into_exception();
    return describe_exception(exception.get());
}

std::string describe_current_exception() {
    // Returns a placeholder instead of fetching when nothing is pending.
    if (!PyErr_Occurred()) return "(no exception)";
    return describe(PyError::fetch());
}

}  // namespace korvel::control::python::testing
