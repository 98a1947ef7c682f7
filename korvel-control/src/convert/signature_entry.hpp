#pragma once
// The entry glue of the calling forms whose arguments bind to a declared signature:
// METH_FASTCALL | METH_KEYWORDS methods, constructors, and the method-table entries of the
// methods a signature declares.

#include <Python.h>

#include <string_view>

#include "capi/entry.hpp"
#include "capi/py_error.hpp"
#include "capi/py_ref.hpp"
#include "convert/arguments.hpp"

namespace korvel::control::python {

using ArgumentsBody = PyResult<PyRef> (*)(PyObject* self, const CallArguments& arguments);
using ConstructorBody = PyResult<PyRef> (*)(PyTypeObject* subtype, const CallArguments& arguments);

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
