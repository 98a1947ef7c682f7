#pragma once
// The error codes a server gives when it refuses a command.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel::control {

enum class ControlErrorCode : std::uint8_t {
    Unauthorized,
    Forbidden,
    NotFound,
    BadRequest,
    Conflict,
    InvalidState,
    RateLimited,
    OriginateDenied,
    UnsupportedVerb,
    UnsupportedVersion,
    ProtocolError,
    Unavailable,
};

inline constexpr std::size_t control_error_code_count = 12;

// "not_found": what the wire and Python carry.
std::string_view wire_name(ControlErrorCode code);
// "NotFound": what the text of a refusal shows.
std::string_view display_name(ControlErrorCode code);
std::optional<ControlErrorCode> control_error_code_from_wire(std::string_view name);

}  // namespace korvel::control
