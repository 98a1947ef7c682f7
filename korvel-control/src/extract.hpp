#pragma once
// Conversion of one Python value to a parameter's kind. `extract<T>` gives the kind's own
// error; `extract_argument<T>` adds the note naming the parameter.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "py_error.hpp"
#include "py_ref.hpp"

namespace korvel::control::python {

using Bytes = std::vector<std::uint8_t>;

// The kinds: std::string (text), bool, std::uint8_t, std::uint16_t, std::uint32_t,
// std::uint64_t, std::int64_t, Bytes, PyRef (any object) and std::optional of any of
// them, for which None means not given.
template <class T>
PyResult<T> extract(PyObject* value);

template <>
PyResult<std::string> extract<std::string>(PyObject* value);
template <>
PyResult<bool> extract<bool>(PyObject* value);
template <>
PyResult<std::uint8_t> extract<std::uint8_t>(PyObject* value);
template <>
PyResult<std::uint16_t> extract<std::uint16_t>(PyObject* value);
template <>
PyResult<std::uint32_t> extract<std::uint32_t>(PyObject* value);
template <>
PyResult<std::uint64_t> extract<std::uint64_t>(PyObject* value);
template <>
PyResult<std::int64_t> extract<std::int64_t>(PyObject* value);
template <>
PyResult<Bytes> extract<Bytes>(PyObject* value);
template <>
PyResult<PyRef> extract<PyRef>(PyObject* value);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
    requires is_optional<T>::value
PyResult<T> extract_optional(PyObject* value) {
    if (value == nullptr || value == Py_None) return T{};
    auto converted = extract<typename T::value_type>(value);
    if (!converted) return std::move(converted).error();
    return T{std::move(*converted)};
}

// "'int' object is not an instance of 'str'", or "'None' is not an instance of 'str'".
PyError not_an_instance(PyObject* value, std::string_view expected);

PyError argument_error(PyError error, std::string_view name);

// `value` is null for a parameter not given; only an optional kind accepts that.
template <class T>
PyResult<T> extract_argument(PyObject* value, std::string_view name) {
    PyResult<T> converted = [&]() -> PyResult<T> {
        if constexpr (is_optional<T>::value) {
            return extract_optional<T>(value);
        } else {
            if (value == nullptr)
                return PyError::internal_fault("required parameter '" + std::string(name) +
                                               "' was not bound");
            return extract<T>(value);
        }
    }();
    if (!converted) return argument_error(std::move(converted).error(), name);
    return converted;
}

// A parameter with a default that is not optional: left out gives the default, while
// None is converted like any other value and so refused.
template <class T>
PyResult<T> extract_argument(PyObject* value, std::string_view name, T default_value) {
    if (value == nullptr) return default_value;
    return extract_argument<T>(value, name);
}

}  // namespace korvel::control::python
