#pragma once
// An interpreter embedded in the test process, so that the module's C++ core can be
// driven directly, with a few helpers to run Python code and read its errors.

#include <Python.h>

#include <chrono>
#include <future>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "capi/py_error.hpp"
#include "capi/py_ref.hpp"
#include "support/timeout_factor.hpp"

namespace korvel::control::python::testing {

// Starts the interpreter once per process; the test thread stays attached between tests.
// Each test sees a fresh __main__ namespace, and the exit flag cleared again.
class PythonTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
};

// Runs statements in the test's namespace; a Python error fails the test.
void run(std::string_view code);
// Evaluates an expression in the test's namespace; a Python error fails the test.
PyRef evaluate(std::string_view expression);
bool evaluate_truth(std::string_view expression);
// Binds `object` to `name` in the test's namespace.
void bind_name(const char* name, PyObject* object);
// Makes a function of `definition` (whose table must outlive the test) under its name.
void define_function(PyMethodDef& definition);

PyRef text(std::string_view value);

// "TypeError: message", with each note on its own line after it.
std::string describe(PyError error);
// The same for the current exception, which is cleared.
std::string describe_current_exception();

// Runs `operation` with the test thread detached, so that runtime threads can attach.
template <class Operation>
auto detached(Operation&& operation) {
    PyThreadState* state = PyEval_SaveThread();
    struct Reattach {
        PyThreadState* state;
        ~Reattach() { PyEval_RestoreThread(state); }
    } reattach{state};
    return operation();
}

// Waits, detached, for a result that a runtime thread delivers; a generous bound only
// keeps a fault from hanging the test.
template <class T>
T wait_detached(std::future<T>& future) {
    return detached([&] {
        const auto bound = control::testing::scaled(std::chrono::seconds(30));
        if (future.wait_for(bound) != std::future_status::ready)
            throw std::runtime_error("no result within " + std::to_string(bound.count()) + " ms");
        return future.get();
    });
}

}  // namespace korvel::control::python::testing
