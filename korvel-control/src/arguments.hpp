#pragma once
// Binding a call's positional and keyword arguments to a method's parameters, with
// CPython's wording for every binding error.

#include <Python.h>

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "py_error.hpp"
#include "py_ref.hpp"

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

struct KeywordOnlyParameter {
    std::string_view name;
    bool required = false;
};

// One per method: its name, its parameters in order and which of them must be given.
// No parameter of this module is positional-only.
template <std::size_t Positional, std::size_t KeywordOnly = 0>
struct ArgumentDescription {
    std::string_view class_name;  // empty for a module function
    std::string_view method_name;
    std::array<std::string_view, Positional> positional;
    std::size_t required_positional = 0;
    std::array<KeywordOnlyParameter, KeywordOnly> keyword_only{};
    bool collects_varargs = false;
};

// The bound values in parameter order (positional, then keyword-only): borrowed for the
// call, null for a parameter not given.
template <std::size_t Count>
struct BoundArguments {
    std::array<PyObject*, Count> values{};
    std::span<PyObject* const> varargs;
};

namespace detail {

struct ArgumentLayout {
    std::string_view class_name;
    std::string_view method_name;
    std::span<const std::string_view> positional;
    std::size_t required_positional;
    std::span<const KeywordOnlyParameter> keyword_only;
    bool collects_varargs;
};

PyResult<std::span<PyObject* const>> bind_arguments(const ArgumentLayout& layout,
                                                    const CallArguments& arguments,
                                                    std::span<PyObject*> values);

}  // namespace detail

template <std::size_t Positional, std::size_t KeywordOnly>
PyResult<BoundArguments<Positional + KeywordOnly>> bind(
    const ArgumentDescription<Positional, KeywordOnly>& description,
    const CallArguments& arguments) {
    BoundArguments<Positional + KeywordOnly> bound;
    auto varargs = detail::bind_arguments(
        {description.class_name, description.method_name, description.positional,
         description.required_positional, description.keyword_only, description.collects_varargs},
        arguments, bound.values);
    if (!varargs) return std::move(varargs).error();
    bound.varargs = *varargs;
    return bound;
}

}  // namespace korvel::control::python
