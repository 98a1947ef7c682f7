#pragma once
// What the methods of Call share: the object's layout, the one helper that sends a command
// for the call and turns its reply into the awaitable's value, and the method table
// entries.

#include <Python.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "bridge/asyncio_bridge.hpp"
#include "capi/entry.hpp"
#include "capi/py_error.hpp"
#include "capi/py_ref.hpp"
#include "convert/arguments.hpp"
#include "convert/extract.hpp"
#include "korvel/control/calls/call_handle.hpp"

namespace korvel::control::python {

struct CallObject {
    PyObject object_header;
    std::shared_ptr<CallHandle> handle;
    // The done callback of this call's next_event futures, made when the first one waits;
    // set under the object's critical section.
    PyRef leave_line;
};

inline CallObject& call_object(PyObject* self) {
    return *reinterpret_cast<CallObject*>(self);
}
inline const std::shared_ptr<CallHandle>& call_handle(PyObject* self) {
    return call_object(self).handle;
}

// A verb sent for the call by its SipVerb (module "sip"), or by a text with the given
// module, which is left out of the frame when absent.
struct RawVerb {
    std::optional<std::string> module;
    std::string verb;
};
using CallCommand = std::variant<SipVerb, RawVerb>;

// What the reply of a call's command commonly becomes: None, its result, or the text of
// its "value".
BodyOutcome resolve_to_none(Result<Json> reply);
BodyOutcome resolve_to_result(Result<Json> reply);
BodyOutcome resolve_to_string_value(Result<Json> reply);

// The awaitable whose body sends `command` with `args` for the call of `self`.
PyResult<PyRef> start_command(PyObject* self, CallCommand command, Json args, Resolve resolve);

inline PyResult<PyRef> start_verb(PyObject* self, SipVerb verb, Json args,
                                  Resolve resolve = resolve_to_none) {
    return start_command(self, verb, std::move(args), std::move(resolve));
}

// Sets `args[name]` when the option was given.
template <class T>
void set_if_given(Json& args, const char* name, const std::optional<T>& value) {
    if (value) args[name] = *value;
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
const PyMethodDef& dial_method();
std::span<const PyMethodDef> recording_methods();

}  // namespace korvel::control::python
