#pragma once
// The one declaration of each method's signature, and what reads it: the binder of a
// call's positional and keyword arguments (with CPython's wording for every binding error)
// and the docstring's signature line.

#include <Python.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capi/py_error.hpp"
#include "capi/py_ref.hpp"

namespace korvel::control::python {

// The arguments of one call, borrowed for the call's duration.
class CallArguments {
  public:
    struct Keyword {
        PyObject* name;
        PyObject* value;
    };

    static CallArguments vectorcall(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
    // The tp_new form. The keyword dict's entries are held for the call, since another
    // thread could change the dict meanwhile.
    static CallArguments tuple_and_dict(PyObject* args, PyObject* kwargs);

    std::span<PyObject* const> positional() const { return positional_; }
    std::span<const Keyword> keywords() const { return keywords_; }

  private:
    std::span<PyObject* const> positional_;
    std::vector<Keyword> keywords_;
    std::vector<PyRef> held_;
};

// What a parameter left out takes: nothing (it must be given), None, a number, a flag, or a
// text that the signature shows as "...".
enum class DefaultForm : std::uint8_t { required, none, integer, boolean, elided };

struct Parameter {
    std::string_view name;
    DefaultForm default_form = DefaultForm::required;
    std::int64_t default_number = 0;  // for integer and boolean defaults
    bool keyword_only = false;
    std::string_view default_text{};  // for an elided default

    constexpr bool required() const { return default_form == DefaultForm::required; }
};

constexpr Parameter required(std::string_view name) {
    return {name};
}
constexpr Parameter optional(std::string_view name) {
    return {name, DefaultForm::none};
}
constexpr Parameter integer_default(std::string_view name, std::int64_t value) {
    return {name, DefaultForm::integer, value};
}
constexpr Parameter boolean_default(std::string_view name, bool value) {
    return {name, DefaultForm::boolean, value ? 1 : 0};
}
constexpr Parameter elided_default(std::string_view name, std::string_view text) {
    return {name, DefaultForm::elided, 0, false, text};
}
constexpr Parameter keyword_only(Parameter parameter) {
    parameter.keyword_only = true;
    return parameter;
}

// The one declaration of a method's signature: the binder, the __text_signature__ and the
// defaults of the conversion all read it. The method name "__new__" stands for the
// class's constructor; an empty class name for a module function. No parameter of this
// module is positional-only.
template <std::size_t Count>
struct ArgumentDescription {
    std::string_view class_name;
    std::string_view method_name;
    std::array<Parameter, Count> parameters{};
    std::size_t positional = 0;           // the parameters before the keyword-only ones
    std::size_t required_positional = 0;  // the leading positional parameters without default
    std::string_view varargs{};           // the name that collects surplus positionals, if any
};

// Checked where it is declared: a positional parameter with a default is followed by no
// required one, and keyword-only parameters come last.
template <std::same_as<Parameter>... Parameters>
consteval ArgumentDescription<sizeof...(Parameters)> describe_arguments(
    std::string_view class_name, std::string_view method_name, Parameters... parameters) {
    ArgumentDescription<sizeof...(Parameters)> description{
        class_name, method_name, {parameters...}};
    bool after_keyword_only = false;
    bool after_default = false;
    for (const Parameter& parameter : description.parameters) {
        if (parameter.keyword_only) {
            after_keyword_only = true;
            continue;
        }
        if (after_keyword_only) throw "a positional parameter follows a keyword-only one";
        if (parameter.required()) {
            if (after_default) throw "a required parameter follows one with a default";
            ++description.required_positional;
        } else {
            after_default = true;
        }
        ++description.positional;
    }
    return description;
}

// A method that takes any positionals, collected under `varargs`, and no keyword.
consteval ArgumentDescription<0> describe_varargs(std::string_view class_name,
                                                  std::string_view method_name,
                                                  std::string_view varargs) {
    return {class_name, method_name, {}, 0, 0, varargs};
}

// The bound values in parameter order: borrowed for the call, null for a parameter not
// given.
template <std::size_t Count>
struct BoundArguments {
    std::array<PyObject*, Count> values{};
    std::span<PyObject* const> varargs;
};

namespace detail {

struct ArgumentLayout {
    std::string_view class_name;
    std::string_view method_name;
    std::span<const Parameter> parameters;
    std::size_t positional;
    std::size_t required_positional;
    std::string_view varargs;  // empty when surplus positionals are refused
};

// "name($self, a, b=None, *, c=False)\n--\n\n": the signature line CPython reads a
// __text_signature__ from.
std::string text_signature(const ArgumentLayout& layout);

PyResult<std::span<PyObject* const>> bind_arguments(const ArgumentLayout& layout,
                                                    const CallArguments& arguments,
                                                    std::span<PyObject*> values);

}  // namespace detail

template <std::size_t Count>
constexpr detail::ArgumentLayout layout_of(const ArgumentDescription<Count>& description) {
    return {description.class_name, description.method_name,         description.parameters,
            description.positional, description.required_positional, description.varargs};
}

template <std::size_t Count>
PyResult<BoundArguments<Count>> bind(const ArgumentDescription<Count>& description,
                                     const CallArguments& arguments) {
    BoundArguments<Count> bound;
    auto varargs = detail::bind_arguments(layout_of(description), arguments, bound.values);
    if (!varargs) return std::move(varargs).error();
    bound.varargs = *varargs;
    return bound;
}

// The docstring of the method `Description` declares: its signature line, then `body`.
// Made once and never destroyed: a method table refers to it for as long as the process
// lives, its exit included.
template <const auto& Description>
const char* signature_doc(std::string_view body = {}) {
    static const std::string& doc =
        *std::make_unique<std::string>(detail::text_signature(layout_of(Description)).append(body))
             .release();
    return doc.c_str();
}

}  // namespace korvel::control::python
