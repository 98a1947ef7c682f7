/*
 * Builds the dict handed to Python for one event: "kind" is the kind's name and "payload" is the
 * payload converted by value_to_python, all inside attach_if_running. Its optional result passes
 * straight through. Any failing step returns its Python error, and the partly filled dict is
 * dropped.
 */
#include "event_dict.hpp"

#include <string_view>

#include "json_conversion.hpp"
#include "lifecycle.hpp"

namespace korvel::control::python {

std::optional<PyResult<PyRef>> event_to_dict(const EventKind& kind, const Json& payload) {
    return attach_if_running([&]() -> PyResult<PyRef> {
        auto dict = PyRef::steal(PyDict_New());
        if (!dict) return PyError::fetch();
        const std::string_view name = kind.name();
        auto kind_name = PyRef::steal(
            PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
        if (!kind_name || PyDict_SetItemString(dict.get(), "kind", kind_name.get()) < 0)
            return PyError::fetch();
        auto converted = value_to_python(payload);
        if (!converted) return std::move(converted).error();
        if (PyDict_SetItemString(dict.get(), "payload", converted->get()) < 0)
            return PyError::fetch();
        return dict;
    });
}

}  // namespace korvel::control::python
