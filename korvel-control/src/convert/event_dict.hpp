#pragma once
// The dictionary form {kind, payload} of one call event.

#include <optional>
#include <string_view>

#include "capi/py_error.hpp"
#include "capi/py_ref.hpp"
#include "korvel/control/wire/protocol.hpp"

namespace korvel::control::python {

// The calling thread must be attached: the loop's, as it settles a reader. Declined
// (nullopt) once the interpreter is going away. The payload is built from its JSON text.
std::optional<PyResult<PyRef>> event_to_dict(const EventKind& kind, std::string_view payload);

}  // namespace korvel::control::python
