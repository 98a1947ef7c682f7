#pragma once
// The dictionary form {kind, payload} of one call event.

#include <optional>
#include <string_view>

#include "capi/py_error.hpp"
#include "capi/py_ref.hpp"
#include "korvel/control/wire/protocol.hpp"

namespace korvel::control::python {

// The calling thread must be attached: the loop's, as it settles a reader. Declined
// (nullopt) once the interpreter is going away. A payload kept as its text (`payload_text`
// not empty) is built from the text.
std::optional<PyResult<PyRef>> event_to_dict(const EventKind& kind, const Json& payload,
                                             std::string_view payload_text = {});

}  // namespace korvel::control::python
