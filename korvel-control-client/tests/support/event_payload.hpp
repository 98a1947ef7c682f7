#pragma once
// An event's payload as a value, for the tests that compare payloads as values.

#include <utility>

#include "korvel/control/wire/protocol.hpp"

namespace korvel::control::testing {

// Null when its text does not parse.
inline Json payload_of(const EventFrame& frame) {
    auto value = parse_json_text(frame.payload);
    return value ? std::move(*value) : Json();
}

}  // namespace korvel::control::testing
