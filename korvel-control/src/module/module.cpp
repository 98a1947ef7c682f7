// The import entry of korvel_control and the module's one execution step.

#include <Python.h>

#include <string>
#include <string_view>

#include "bridge/lifecycle.hpp"
#include "bridge/logging_bridge.hpp"
#include "bridge/loop_reads.hpp"
#include "call/transfer_functions.hpp"
#include "capi/entry.hpp"
#include "convert/control_error.hpp"
#include "korvel/control/support/tls_library.hpp"
#include "module/module_classes.hpp"

namespace korvel::control::python {

namespace {

// PyModule_AddObjectRef takes its own reference, so the caller keeps its own. The name is copied
// to get a null-terminated string from the view.
PyResult<void> add_object(PyObject* module, std::string_view name, PyObject* object) {
    const std::string owned_name(name);
    if (PyModule_AddObjectRef(module, owned_name.c_str(), object) < 0) return PyError::fetch();
    return {};
}

// Passing the module's name object sets the function's __module__. CPython keeps the pointer to
// definition, so it must outlive the function.
PyResult<PyRef> create_function(PyObject* module, PyMethodDef& definition) {
    auto module_name = PyRef::steal(PyModule_GetNameObject(module));
    if (!module_name) return PyError::fetch();
    auto function = PyRef::steal(PyCFunction_NewEx(&definition, module, module_name.get()));
    if (!function) return PyError::fetch();
    return function;
}

PyResult<void> add_function(PyObject* module, PyMethodDef& definition) {
    auto function = create_function(module, definition);
    if (!function) return std::move(function).error();
    // The attribute is named by the definition's ml_name.
    return add_object(module, definition.ml_name, function->get());
}

PyResult<void> register_exit_hook(PyObject* module) {
    // At import, as early as the module can: unless the interpreter started OpenSSL first,
    // OpenSSL then leaves its state in place at exit.
    keep_tls_library_at_exit();
    auto hook = create_function(module, mark_interpreter_going_away_definition());
    if (!hook) return std::move(hook).error();
    auto atexit = PyRef::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return PyError::fetch();
    auto registered = call_method(atexit.get(), "register", hook->get());
    if (!registered) return std::move(registered).error();
    // Besides being registered with atexit, the hook is kept as a module attribute under its own
    // name.
    return add_object(module, mark_interpreter_going_away_definition().ml_name, hook->get());
}

PyResult<void> set_all(PyObject* module) {
    auto names = PyRef::steal(PyList_New(0));
    if (!names) return PyError::fetch();
    auto append = [&](std::string_view name) -> PyResult<void> {
        auto text = PyRef::steal(
            PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
        if (!text || PyList_Append(names.get(), text.get()) < 0) return PyError::fetch();
        return {};
    };
    // __all__ lists the classes in module_classes order, then ControlError and the two transfer
    // functions. The function from frames_read_definition and the exit hook are module attributes
    // left out of it.
    for (const auto& module_class : module_classes())
        if (auto appended = append(module_class.name); !appended) return appended;
    for (std::string_view name : {"ControlError", "is_transfer_final", "transfer_outcome"})
        if (auto appended = append(name); !appended) return appended;
    return add_object(module, "__all__", names.get());
}

// Adds everything in a fixed order and returns at the first failure, leaving what was added before
// it on the module. __all__ is set last, once every name it lists exists.
PyResult<void> init_module(PyObject* module) {
    for (const auto& module_class : module_classes()) {
        auto type = module_class.type_object();
        if (!type) return std::move(type).error();
        if (auto added = add_object(module, module_class.name, *type); !added) return added;
    }
    PyObject* control_error = control_error_type();
    if (control_error == nullptr) return PyError::fetch();
    if (auto added = add_object(module, "ControlError", control_error); !added) return added;
    if (auto added = add_function(module, is_transfer_final_definition()); !added) return added;
    if (auto added = add_function(module, transfer_outcome_definition()); !added) return added;
    if (auto added = add_function(module, frames_read_definition()); !added) return added;
    if (auto registered = register_exit_hook(module); !registered) return registered;
    if (auto installed = install_logging_bridge(); !installed) return installed;
    return set_all(module);
}

// The slot refuses isolated subinterpreters only; a legacy one would otherwise run the
// module's initialisation again over the main interpreter's process-wide state.
PyResult<void> refuse_subinterpreters() {
    // Only the main interpreter passes. Any other, isolated or legacy, gets ImportError.
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return {};
    PyErr_SetString(PyExc_ImportError,
                    "module korvel_control does not support loading in subinterpreters");
    return PyError::fetch();
}

PyResult<void> module_exec(PyObject* module) {
    // The interpreter check runs before anything touches the module or the process-wide state.
    if (auto refused = refuse_subinterpreters(); !refused) return refused;
    if (!PyModule_Check(module))
        return PyError::type_error("korvel_control can only be executed into a module object");
    return init_module(module);
}

// Multi-phase initialisation: module_exec runs through its trampoline after CPython creates the
// module object. Py_MOD_GIL_NOT_USED declares that the module does not need the GIL.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec_trampoline<module_exec>)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    // The classes, the runtime and the caches are the process's, not an interpreter's.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

// An m_size of 0 gives the module no per-module state, and the empty string is its docstring.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "korvel_control", "",      0,       nullptr,
    module_slots,          nullptr,          nullptr, nullptr,
};

}  // namespace

}  // namespace korvel::control::python

// PyModuleDef_Init only returns the definition. CPython then creates the module and runs the exec
// slot.
PyMODINIT_FUNC PyInit_korvel_control() {
    return PyModuleDef_Init(&korvel::control::python::module_definition);
}
