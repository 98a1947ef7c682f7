// The stored INVITE's headers, the call's variables on the server, and raw commands.

#include <array>

#include "call/call_methods.hpp"
#include "convert/json_conversion.hpp"
#include "convert/signature_entry.hpp"

namespace korvel::control::python {

namespace {

using Text = std::string;

// Each descriptor is passed both to convert_arguments and to the method table entry, so the order
// of names here fixes the order of the converted tuple unpacked below.
constexpr auto set_header_arguments =
    describe_arguments(call_class_name, "set_header", required("name"), required("value"));
constexpr auto get_header_arguments =
    describe_arguments(call_class_name, "get_header", required("name"));
constexpr auto remove_header_arguments =
    describe_arguments(call_class_name, "remove_header", required("name"));
constexpr auto set_var_arguments =
    describe_arguments(call_class_name, "set_var", required("key"), required("value"));
constexpr auto get_var_arguments = describe_arguments(call_class_name, "get_var", required("key"));
constexpr auto command_arguments =
    describe_arguments(call_class_name, "command", required("verb"), optional("args"));

// The variable verbs are no SIP verbs: their frames carry no module.
RawVerb variable_verb(const char* verb) {
    // A RawVerb makes start_command's send go through the transport's send_command rather than the
    // call handle's start_verb path used for SipVerb.
    return RawVerb{std::nullopt, verb};
}

PyResult<PyRef> set_header(PyObject* self, const CallArguments& arguments) {
    auto values = convert_arguments<Text, Text>(set_header_arguments, arguments);
    if (!values) return std::move(values).error();
    auto& [name, value] = *values;
    // No resolve is passed, so start_verb's default resolve_to_none applies and the awaitable
    // yields None once the server accepts.
    return start_verb(self, SipVerb::SetHeader,
                      {{"name", std::move(name)}, {"value", std::move(value)}});
}

PyResult<PyRef> get_header(PyObject* self, const CallArguments& arguments) {
    auto values = convert_arguments<Text>(get_header_arguments, arguments);
    if (!values) return std::move(values).error();
    // The reply's string "value" becomes the awaited text; a reply without one gives None.
    return start_verb(self, SipVerb::GetHeader, {{"name", std::move(std::get<0>(*values))}},
                      resolve_to_string_value);
}

PyResult<PyRef> remove_header(PyObject* self, const CallArguments& arguments) {
    auto values = convert_arguments<Text>(remove_header_arguments, arguments);
    if (!values) return std::move(values).error();
    return start_verb(self, SipVerb::RemoveHeader, {{"name", std::move(std::get<0>(*values))}});
}

PyResult<PyRef> set_var(PyObject* self, const CallArguments& arguments) {
    auto values = convert_arguments<Text, Text>(set_var_arguments, arguments);
    if (!values) return std::move(values).error();
    auto& [key, value] = *values;
    // set_var is not a SipVerb, so it goes through start_command directly and must name
    // resolve_to_none itself instead of taking start_verb's default.
    return start_command(self, variable_verb("set_var"),
                         {{"key", std::move(key)}, {"value", std::move(value)}}, resolve_to_none);
}

PyResult<PyRef> get_var(PyObject* self, const CallArguments& arguments) {
    auto values = convert_arguments<Text>(get_var_arguments, arguments);
    if (!values) return std::move(values).error();
    return start_command(self, variable_verb("get_var"), {{"key", std::move(std::get<0>(*values))}},
                         resolve_to_string_value);
}

PyResult<PyRef> command(PyObject* self, const CallArguments& arguments) {
    // "args" is optional and arrives as an optional reference; when it is omitted, python_to_value
    // receives a null pointer. A failed conversion is raised before anything is sent.
    auto values = convert_arguments<Text, std::optional<PyRef>>(command_arguments, arguments);
    if (!values) return std::move(values).error();
    auto& [verb, args] = *values;
    auto converted = python_to_value(args ? args->get() : nullptr);
    if (!converted) return std::move(converted).error();
    // Unlike the variable verbs, the module is set to "sip", and the reply resolves through
    // reply_to_python to its whole result.
    return start_command(self, RawVerb{"sip", std::move(verb)}, std::move(*converted),
                         resolve_to_result);
}

// Holds the five header and variable methods in table order; command is kept in its own entry
// because the class's table places it after the media methods.
const std::array<PyMethodDef, 5> methods{{
    method_with_arguments<set_header, set_header_arguments>(),
    method_with_arguments<get_header, get_header_arguments>(),
    method_with_arguments<remove_header, remove_header_arguments>(
        "Remove a header from the stored A-leg INVITE."),
    method_with_arguments<set_var, set_var_arguments>(),
    method_with_arguments<get_var, get_var_arguments>(),
}};

const PyMethodDef command_definition = method_with_arguments<command, command_arguments>(
    "Send an arbitrary SIP verb + args, returning the reply `result` object.");

}  // namespace

std::span<const PyMethodDef> header_and_variable_methods() {
    return methods;
}
const PyMethodDef& command_method() {
    return command_definition;
}

}  // namespace korvel::control::python
