#pragma once
// Conversion of Python values to parameters' kinds. `extract<T>` gives the kind's own
// error; `extract_argument<T>` adds the note naming the parameter; `convert_arguments`
// binds a call and converts every parameter, defaults included, from its declaration.

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "capi/py_error.hpp"
#include "capi/py_ref.hpp"
#include "convert/arguments.hpp"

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

// A parameter left out takes the default its declaration gives; an optional kind's
// default is "not given".
template <class T>
PyResult<T> extract_parameter(PyObject* value, const Parameter& parameter) {
    if constexpr (std::is_integral_v<T>) {
        if (value == nullptr && (parameter.default_form == DefaultForm::integer ||
                                 parameter.default_form == DefaultForm::boolean))
            return static_cast<T>(parameter.default_number);
    }
    if constexpr (std::is_same_v<T, std::string>) {
        if (value == nullptr && parameter.default_form == DefaultForm::elided)
            return std::string(parameter.default_text);
    }
    return extract_argument<T>(value, parameter.name);
}

// Binds the arguments to `description` and converts each, in parameter order, to its
// kind; the first failure carries the note naming its parameter.
template <class... Kinds, std::size_t Count>
    requires(sizeof...(Kinds) == Count)
PyResult<std::tuple<Kinds...>> convert_arguments(const ArgumentDescription<Count>& description,
                                                 const CallArguments& arguments) {
    auto bound = bind(description, arguments);
    if (!bound) return std::move(bound).error();
    std::tuple<Kinds...> values;
    std::optional<PyError> failure;
    auto convert = [&]<std::size_t... Index>(std::index_sequence<Index...>) {
        auto one = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
            if (failure) return;
            using Kind = std::tuple_element_t<I, std::tuple<Kinds...>>;
            auto converted = extract_parameter<Kind>(bound->values[I], description.parameters[I]);
            if (converted)
                std::get<I>(values) = std::move(*converted);
            else
                failure.emplace(std::move(converted).error());
        };
        (one(std::integral_constant<std::size_t, Index>{}), ...);
    };
    convert(std::index_sequence_for<Kinds...>{});
    if (failure) return std::move(*failure);
    return values;
}

}  // namespace korvel::control::python
