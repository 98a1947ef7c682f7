#pragma once
// The entry glue through which the interpreter calls every method, constructor, slot and
// module function: one trampoline per calling form around a body that returns its result
// or its Python error as a value.

#include <Python.h>

#include <exception>
#include <string_view>

#include "capi/py_error.hpp"
#include "capi/py_ref.hpp"
#include "convert/arguments.hpp"

namespace korvel::control::python {

// Marks the calling thread as inside the module while it lives. The outermost mark of an
// attached thread releases the references that unattached threads queued.
class ModuleEntry {
  public:
    ModuleEntry();
    ~ModuleEntry();
    ModuleEntry(const ModuleEntry&) = delete;
    ModuleEntry& operator=(const ModuleEntry&) = delete;
};

bool thread_is_inside_module();

namespace detail {

void restore_internal_fault(const char* message);
[[noreturn]] void abort_at_boundary() noexcept;

// Runs `body` and turns its outcome into the form's return: a new reference (an empty
// result stands for None), or null with the exception set.
template <class Body>
PyObject* pymethod_trampoline(Body&& body) noexcept {
    try {
        ModuleEntry entry;
        try {
            PyResult<PyRef> result = body();
            if (result) {
                PyRef value = std::move(*result);
                return value ? std::move(value).release() : PyRef::none().release();
            }
            std::move(result).error().restore();
        } catch (const std::exception& fault) {
            restore_internal_fault(fault.what());
        } catch (...) {
            restore_internal_fault("an unidentified internal fault");
        }
        return nullptr;
    } catch (...) {
        abort_at_boundary();
    }
}

template <class Body>
int pymethod_trampoline_status(Body&& body) noexcept {
    try {
        ModuleEntry entry;
        try {
            PyResult<void> result = body();
            if (result) return 0;
            std::move(result).error().restore();
        } catch (const std::exception& fault) {
            restore_internal_fault(fault.what());
        } catch (...) {
            restore_internal_fault("an unidentified internal fault");
        }
        return -1;
    } catch (...) {
        abort_at_boundary();
    }
}

}  // namespace detail

using MethodBody = PyResult<PyRef> (*)(PyObject* self);
using OneArgumentBody = PyResult<PyRef> (*)(PyObject* self, PyObject* argument);
using ArgumentsBody = PyResult<PyRef> (*)(PyObject* self, const CallArguments& arguments);
using ConstructorBody = PyResult<PyRef> (*)(PyTypeObject* subtype, const CallArguments& arguments);
using ModuleBody = PyResult<void> (*)(PyObject* module);

// METH_NOARGS
template <MethodBody Body>
PyObject* noargs_trampoline(PyObject* self, PyObject*) noexcept {
    return detail::pymethod_trampoline([&] { return Body(self); });
}

// METH_O
template <OneArgumentBody Body>
PyObject* onearg_trampoline(PyObject* self, PyObject* argument) noexcept {
    return detail::pymethod_trampoline([&] { return Body(self, argument); });
}

// METH_FASTCALL | METH_KEYWORDS
template <ArgumentsBody Body>
PyObject* fastcall_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) noexcept {
    return detail::pymethod_trampoline(
        [&] { return Body(self, CallArguments::vectorcall(args, nargs, kwnames)); });
}

// tp_new
template <ConstructorBody Body>
PyObject* new_trampoline(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) noexcept {
    return detail::pymethod_trampoline(
        [&] { return Body(subtype, CallArguments::tuple_and_dict(args, kwargs)); });
}

// tp_repr
template <MethodBody Body>
PyObject* repr_trampoline(PyObject* self) noexcept {
    return detail::pymethod_trampoline([&] { return Body(self); });
}

// The getter of a read-only property.
template <MethodBody Body>
PyObject* getter_trampoline(PyObject* self, void*) noexcept {
    return detail::pymethod_trampoline([&] { return Body(self); });
}

// Py_mod_exec
template <ModuleBody Body>
int module_exec_trampoline(PyObject* module) noexcept {
    return detail::pymethod_trampoline_status([&] { return Body(module); });
}

// The method-table form of a METH_FASTCALL | METH_KEYWORDS entry.
inline PyCFunction as_method_table_entry(PyCFunctionFastWithKeywords function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The method table entries of the method `Description` declares: its name (a literal, so
// null-terminated), its trampoline and its docstring with the signature line first.
template <ArgumentsBody Body, const auto& Description>
PyMethodDef method_with_arguments(std::string_view doc_body = {}) {
    return {Description.method_name.data(), as_method_table_entry(fastcall_trampoline<Body>),
            METH_FASTCALL | METH_KEYWORDS, signature_doc<Description>(doc_body)};
}

template <MethodBody Body, const auto& Description>
PyMethodDef method_without_arguments(std::string_view doc_body = {}) {
    static_assert(Description.parameters.empty() && Description.varargs.empty());
    return {Description.method_name.data(), noargs_trampoline<Body>, METH_NOARGS,
            signature_doc<Description>(doc_body)};
}

}  // namespace korvel::control::python
