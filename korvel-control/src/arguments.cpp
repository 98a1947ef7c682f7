/*
 * Collects one Python call's arguments from either calling convention, then binds them to a
 * method's declared parameters. `CallArguments` borrows the positional array and lists keyword
 * name/value pairs, holding dict entries itself in the tuple-and-dict form. `bind_arguments` fills
 * a caller-supplied slot array, positional parameters first and keyword-only ones after. It
 * returns any extra positional arguments as varargs, or a TypeError worded as CPython words it.
 */
#include "arguments.hpp"

#include <format>
#include <string>

namespace korvel::control::python {

// In the vectorcall convention the keyword values follow the `nargs` positional ones in `args`, in
// the order of the names in `kwnames`.
CallArguments CallArguments::vectorcall(PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
    CallArguments arguments;
    arguments.positional_ = {args, static_cast<std::size_t>(nargs)};
    if (kwnames != nullptr) {
        const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
        arguments.keywords_.reserve(static_cast<std::size_t>(count));
        for (Py_ssize_t i = 0; i < count; ++i)
            arguments.keywords_.push_back({PyTuple_GET_ITEM(kwnames, i), args[nargs + i]});
    }
    return arguments;
}

CallArguments CallArguments::tuple_and_dict(PyObject* args, PyObject* kwargs) {
    CallArguments arguments;
    if (args != nullptr) {
        // A tuple's item array, borrowed for the call.
        arguments.positional_ = {PySequence_Fast_ITEMS(args),
                                 static_cast<std::size_t>(PyTuple_GET_SIZE(args))};
    }
    if (kwargs != nullptr) {
        // Locks the dict while it is walked, so another thread cannot change it mid-iteration.
        Py_BEGIN_CRITICAL_SECTION(kwargs);
        Py_ssize_t position = 0;
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &name, &value)) {
            arguments.held_.push_back(PyRef::borrow(name));
            arguments.held_.push_back(PyRef::borrow(value));
        }
        Py_END_CRITICAL_SECTION();
        // `held_` alternates name and value, so entries 0 and 1 are the first keyword, 2 and 3 the
        // second, and so on.
        for (std::size_t i = 0; i < arguments.held_.size(); i += 2)
            arguments.keywords_.push_back({arguments.held_[i].get(), arguments.held_[i + 1].get()});
    }
    return arguments;
}

namespace detail {

namespace {

// Gives e.g. "f()" for a module function or "Cls.m()" for a method, as the prefix of every error
// message.
std::string function_name(const ArgumentLayout& layout) {
    if (layout.class_name.empty()) return std::format("{}()", layout.method_name);
    return std::format("{}.{}()", layout.class_name, layout.method_name);
}

// True only for a string whose text is exactly the parameter's UTF-8 name.
bool names(PyObject* keyword, std::string_view parameter) {
    return PyUnicode_EqualToUTF8AndSize(keyword, parameter.data(),
                                        static_cast<Py_ssize_t>(parameter.size())) == 1;
}

PyError too_many_positional(const ArgumentLayout& layout, std::size_t given) {
    const std::size_t most = layout.positional.size();
    // With 1 required out of 3 and 4 given: "m() takes from 1 to 3 positional arguments but 4 were
    // given".
    const std::string takes = layout.required_positional == most
                                  ? std::to_string(most)
                                  : std::format("from {} to {}", layout.required_positional, most);
    return PyError::type_error(std::format("{} takes {} positional arguments but {} {} given",
                                           function_name(layout), takes, given,
                                           given == 1 ? "was" : "were"));
}

PyError missing_required(const ArgumentLayout& layout, std::string_view kind,
                         const std::vector<std::string_view>& missing) {
    std::string message =
        std::format("{} missing {} required {} {}: ", function_name(layout), missing.size(), kind,
                    missing.size() == 1 ? "argument" : "arguments");
    // Joins names the way CPython does: two give "'a' and 'b'", and three give "'a', 'b', and
    // 'c'", since every join after the first name adds a comma when there are more than two.
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i != 0) {
            if (missing.size() > 2) message += ',';
            message += i + 1 == missing.size() ? " and " : " ";
        }
        message += std::format("'{}'", missing[i]);
    }
    return PyError::type_error(std::move(message));
}

}  // namespace

// `values` holds one slot per positional parameter followed by one per keyword-only parameter, and
// all must start null, since null marks a parameter not yet given.
PyResult<std::span<PyObject* const>> bind_arguments(const ArgumentLayout& layout,
                                                    const CallArguments& arguments,
                                                    std::span<PyObject*> values) {
    const auto positional = arguments.positional();
    const std::size_t parameters = layout.positional.size();
    std::span<PyObject* const> varargs;
    std::size_t bound_positional = positional.size();
    // Extra positional arguments are an error unless the method collects them, in which case they
    // come back as varargs.
    if (positional.size() > parameters) {
        if (!layout.collects_varargs) return too_many_positional(layout, positional.size());
        varargs = positional.subspan(parameters);
        bound_positional = parameters;
    }
    for (std::size_t i = 0; i < bound_positional; ++i) values[i] = positional[i];

    for (const auto& keyword : arguments.keywords()) {
        if (!PyUnicode_Check(keyword.name))
            return PyError::type_error(
                std::format("{} keywords must be strings", function_name(layout)));
        // `values.size()` serves as "not found". Positional names are searched first, and
        // keyword-only slots start at index `parameters`.
        std::size_t index = values.size();
        for (std::size_t i = 0; i < parameters && index == values.size(); ++i)
            if (names(keyword.name, layout.positional[i])) index = i;
        for (std::size_t i = 0; i < layout.keyword_only.size() && index == values.size(); ++i)
            if (names(keyword.name, layout.keyword_only[i].name)) index = parameters + i;
        if (index == values.size())
            return PyError::type_error(std::format("{} got an unexpected keyword argument '{}'",
                                                   function_name(layout),
                                                   display_text(keyword.name)));
        // Catches a keyword repeating a positional argument, e.g. f(1, a=2) for parameter a.
        if (values[index] != nullptr)
            return PyError::type_error(std::format("{} got multiple values for argument '{}'",
                                                   function_name(layout),
                                                   display_text(keyword.name)));
        values[index] = keyword.value;
    }

    std::vector<std::string_view> missing;
    for (std::size_t i = 0; i < layout.required_positional; ++i)
        if (values[i] == nullptr) missing.push_back(layout.positional[i]);
    // Missing positional parameters are reported before any keyword-only ones, so one error names
    // one kind only.
    if (!missing.empty()) return missing_required(layout, "positional", missing);
    for (std::size_t i = 0; i < layout.keyword_only.size(); ++i)
        if (layout.keyword_only[i].required && values[parameters + i] == nullptr)
            missing.push_back(layout.keyword_only[i].name);
    if (!missing.empty()) return missing_required(layout, "keyword-only", missing);
    return varargs;
}

}  // namespace detail

}  // namespace korvel::control::python
