/*
 * Binds one Python call's arguments onto a declared parameter list and renders that list as a
 * docstring signature line. CallArguments reduces the vectorcall form and the tuple-and-dict form
 * to one positional span plus name/value pairs. bind_arguments fills a parameter-ordered array,
 * positionals first and then keywords by name, and checks required parameters last. Each failure
 * is raised as a TypeError worded like CPython's. text_signature reads the same layout.
 */
#include "convert/arguments.hpp"

#include <cstddef>
#include <format>
#include <string>
#include <vector>

namespace korvel::control::python {

CallArguments CallArguments::vectorcall(PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
    CallArguments arguments;
    // The positional span points straight into the caller's array and takes no references.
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
        // args is the call's tuple here, so PySequence_Fast_ITEMS gives its item array directly.
        arguments.positional_ = {PySequence_Fast_ITEMS(args),
                                 static_cast<std::size_t>(PyTuple_GET_SIZE(args))};
    }
    if (kwargs != nullptr) {
        // The critical section locks the dict during iteration on free-threaded builds. With the
        // GIL it does nothing.
        Py_BEGIN_CRITICAL_SECTION(kwargs);
        Py_ssize_t position = 0;
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &name, &value)) {
            // held_ alternates name and value, each held as a PyRef, so both stay alive if another
            // thread then changes the dict.
            arguments.held_.push_back(PyRef::borrow(name));
            arguments.held_.push_back(PyRef::borrow(value));
        }
        Py_END_CRITICAL_SECTION();
        // Read in steps of 2 to pair each name with the value after it.
        for (std::size_t i = 0; i < arguments.held_.size(); i += 2)
            arguments.keywords_.push_back({arguments.held_[i].get(), arguments.held_[i + 1].get()});
    }
    return arguments;
}

namespace detail {

namespace {

// Produces "ControlServer.bind()" for a method, or "name()" when there is no class name.
std::string function_name(const ArgumentLayout& layout) {
    if (layout.class_name.empty()) return std::format("{}()", layout.method_name);
    return std::format("{}.{}()", layout.class_name, layout.method_name);
}

// Only a result of 1 counts as a match.
bool names(PyObject* keyword, std::string_view parameter) {
    return PyUnicode_EqualToUTF8AndSize(keyword, parameter.data(),
                                        static_cast<Py_ssize_t>(parameter.size())) == 1;
}

PyError too_many_positional(const ArgumentLayout& layout, std::size_t given) {
    const std::size_t most = layout.positional;
    // With 2 required positionals out of 4, takes is "from 2 to 4", and 5 given yields "takes from
    // 2 to 4 positional arguments but 5 were given".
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
    // The names are joined as 'a'; 'a' and 'b'; 'a', 'b', and 'c'. The comma appears only when
    // there are more than two.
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

PyResult<std::span<PyObject* const>> bind_arguments(const ArgumentLayout& layout,
                                                    const CallArguments& arguments,
                                                    std::span<PyObject*> values) {
    const auto positional = arguments.positional();
    const std::size_t parameters = layout.positional;
    std::span<PyObject* const> varargs;
    std::size_t bound_positional = positional.size();
    // Surplus positionals are allowed only with a varargs name. They are split off, and only the
    // first `parameters` fill values.
    if (positional.size() > parameters) {
        if (layout.varargs.empty()) return too_many_positional(layout, positional.size());
        varargs = positional.subspan(parameters);
        bound_positional = parameters;
    }
    for (std::size_t i = 0; i < bound_positional; ++i) values[i] = positional[i];

    for (const auto& keyword : arguments.keywords()) {
        if (!PyUnicode_Check(keyword.name))
            return PyError::type_error(
                std::format("{} keywords must be strings", function_name(layout)));
        // values.size() serves as a "not found" index, and the loop stops at the first matching
        // parameter.
        std::size_t index = values.size();
        for (std::size_t i = 0; i < layout.parameters.size() && index == values.size(); ++i)
            if (names(keyword.name, layout.parameters[i].name)) index = i;
        if (index == values.size())
            return PyError::type_error(std::format("{} got an unexpected keyword argument '{}'",
                                                   function_name(layout),
                                                   display_text(keyword.name)));
        // A filled slot means the parameter was already given positionally or by an earlier
        // keyword.
        if (values[index] != nullptr)
            return PyError::type_error(std::format("{} got multiple values for argument '{}'",
                                                   function_name(layout),
                                                   display_text(keyword.name)));
        values[index] = keyword.value;
    }

    std::vector<std::string_view> missing;
    // Missing positionals are reported first. Missing keyword-only parameters are checked only
    // when no positional is missing, so `missing` is still empty there.
    for (std::size_t i = 0; i < layout.required_positional; ++i)
        if (values[i] == nullptr) missing.push_back(layout.parameters[i].name);
    if (!missing.empty()) return missing_required(layout, "positional", missing);
    for (std::size_t i = parameters; i < layout.parameters.size(); ++i)
        if (layout.parameters[i].required() && values[i] == nullptr)
            missing.push_back(layout.parameters[i].name);
    if (!missing.empty()) return missing_required(layout, "keyword-only", missing);
    // Returns the surplus positionals, which are empty when there are none.
    return varargs;
}

std::string text_signature(const ArgumentLayout& layout) {
    std::vector<std::string> parts;
    const bool constructor = layout.method_name == "__new__";
    // Only methods get $self. Constructors and module functions (empty class name) do not.
    if (!layout.class_name.empty() && !constructor) parts.emplace_back("$self");
    for (std::size_t i = 0; i < layout.parameters.size(); ++i) {
        // A bare "*" marks where the keyword-only parameters start, but only without varargs,
        // because "*name" marks that place otherwise.
        if (i == layout.positional && layout.varargs.empty()) parts.emplace_back("*");
        const Parameter& parameter = layout.parameters[i];
        std::string part(parameter.name);
        switch (parameter.default_form) {
            case DefaultForm::required:
                break;
            case DefaultForm::none:
                part += "=None";
                break;
            case DefaultForm::integer:
                part += std::format("={}", parameter.default_number);
                break;
            case DefaultForm::boolean:
                // An elided default is shown as "..." whatever its default_text.
                part += parameter.default_number ? "=True" : "=False";
                break;
            case DefaultForm::elided:
                part += "=...";
                break;
        }
        parts.push_back(std::move(part));
    }
    // *varargs goes before the keyword-only parts. For __aexit__, parts is ["$self"] with no
    // parameters, so the insert lands at 1, giving "__aexit__($self, *_args)".
    if (!layout.varargs.empty())
        parts.insert(
            parts.begin() + static_cast<std::ptrdiff_t>(
                                parts.size() - (layout.parameters.size() - layout.positional)),
            std::format("*{}", layout.varargs));
    std::string text(constructor ? layout.class_name : layout.method_name);
    text += '(';
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) text += ", ";
        text += parts[i];
    }
    // "\n--\n\n" ends the signature line that CPython reads into __text_signature__. The body text
    // follows it.
    text += ")\n--\n\n";
    return text;
}

}  // namespace detail

}  // namespace korvel::control::python
