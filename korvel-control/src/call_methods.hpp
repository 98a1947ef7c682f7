#pragma once
// What the methods of Call share: the object's layout, the conversion of a method's
// arguments in parameter order, and the asynchronous body that sends one command for the
// call and turns its reply into the awaitable's value.

#include <Python.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "arguments.hpp"
#include "asyncio_bridge.hpp"
#include "entry.hpp"
#include "extract.hpp"
#include "korvel/control/calls/call_handle.hpp"
#include "py_error.hpp"
#include "py_ref.hpp"

namespace korvel::control::python {

struct CallObject {
    PyObject object_header;
    std::shared_ptr<CallHandle> handle;
    // The done callback of this call's next_event futures.
    PyRef leave_line;
};

inline CallObject& call_object(PyObject* self) {
    return *reinterpret_cast<CallObject*>(self);
}
inline const std::shared_ptr<CallHandle>& call_handle(PyObject* self) {
    return call_object(self).handle;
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
            auto converted = extract_argument<Kind>(bound->values[I], description.positional[I]);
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

// A verb sent for the call by its SipVerb (module "sip"), or by a text with the given
// module, which is left out of the frame when absent.
struct RawVerb {
    std::optional<std::string> module;
    std::string verb;
};
using CallCommand = std::variant<SipVerb, RawVerb>;

// Turns the reply of a call's command into what the awaitable resolves to. Runs on the
// awaitable's loop, attached.
using Resolution = BodyOutcome (*)(Result<Json> reply, const CallHandle& call);

BodyOutcome resolve_to_none(Result<Json> reply, const CallHandle& call);
BodyOutcome resolve_to_result(Result<Json> reply, const CallHandle& call);
BodyOutcome resolve_to_string_value(Result<Json> reply, const CallHandle& call);

// The awaitable whose body sends `command` with `args` for the call of `self`.
PyResult<PyRef> start_command(PyObject* self, CallCommand command, Json args,
                              Resolution resolution);

inline PyResult<PyRef> start_verb(PyObject* self, SipVerb verb, Json args,
                                  Resolution resolution = resolve_to_none) {
    return start_command(self, verb, std::move(args), resolution);
}

// Sets `args[name]` when the option was given.
template <class T>
void set_if_given(Json& args, const char* name, const std::optional<T>& value) {
    if (value) args[name] = *value;
}

template <ArgumentsBody Body>
PyMethodDef method_with_arguments(const char* name, const char* doc) {
    return {name, as_method_table_entry(fastcall_trampoline<Body>), METH_FASTCALL | METH_KEYWORDS,
            doc};
}

template <MethodBody Body>
PyMethodDef method_without_arguments(const char* name, const char* doc) {
    return {name, noargs_trampoline<Body>, METH_NOARGS, doc};
}

inline constexpr std::string_view call_class_name = "Call";

// The methods of each group, in the order of the class's method table.
std::span<const PyMethodDef> answer_methods();
std::span<const PyMethodDef> transfer_methods();
const PyMethodDef& route_method();
std::span<const PyMethodDef> header_and_variable_methods();
std::span<const PyMethodDef> media_methods();
const PyMethodDef& command_method();
const PyMethodDef& next_event_method();
// The callback that takes a cancelled next_event future's reader out of the call's line.
PyResult<PyRef> make_leave_line_callback(const std::shared_ptr<CallHandle>& call);
const PyMethodDef& dial_method();
std::span<const PyMethodDef> recording_methods();

}  // namespace korvel::control::python
