#pragma once
// The entry glue through which the interpreter calls every method, constructor, slot and
// module function: one trampoline per calling form around a body that returns its result
// or its Python error as a value. The forms that bind arguments to a declared signature
// build on these in convert/signature_entry.hpp.

#include <Python.h>

#include <exception>

#include "capi/py_error.hpp"
#include "capi/py_ref.hpp"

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

}  // namespace korvel::control::python
