#pragma once
// The dictionary form {kind, payload} of one call event.

#include <optional>

#include "capi/py_error.hpp"
#include "capi/py_ref.hpp"
#include "korvel/control/wire/protocol.hpp"

namespace korvel::control::python {

// Takes the lifecycle guard itself: nullopt when it declines. Callable on any thread.
std::optional<PyResult<PyRef>> event_to_dict(const EventKind& kind, const Json& payload);

}  // namespace korvel::control::python
