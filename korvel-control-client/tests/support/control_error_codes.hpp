#pragma once
// Every refusal code with its wire name and the name its text shows: the one table both
// suites check the codes against, written out rather than read from the code under test.

#include <array>
#include <string_view>

#include "korvel/control/wire/error_code.hpp"

namespace korvel::control::testing {

struct ErrorCodeNames {
    ControlErrorCode code;
    std::string_view wire;
    std::string_view display;
};

inline constexpr std::array<ErrorCodeNames, 12> error_code_names{{
    {ControlErrorCode::Unauthorized, "unauthorized", "Unauthorized"},
    {ControlErrorCode::Forbidden, "forbidden", "Forbidden"},
    {ControlErrorCode::NotFound, "not_found", "NotFound"},
    {ControlErrorCode::BadRequest, "bad_request", "BadRequest"},
    {ControlErrorCode::Conflict, "conflict", "Conflict"},
    {ControlErrorCode::InvalidState, "invalid_state", "InvalidState"},
    {ControlErrorCode::RateLimited, "rate_limited", "RateLimited"},
    {ControlErrorCode::OriginateDenied, "originate_denied", "OriginateDenied"},
    {ControlErrorCode::UnsupportedVerb, "unsupported_verb", "UnsupportedVerb"},
    {ControlErrorCode::UnsupportedVersion, "unsupported_version", "UnsupportedVersion"},
    {ControlErrorCode::ProtocolError, "protocol_error", "ProtocolError"},
    {ControlErrorCode::Unavailable, "unavailable", "Unavailable"},
}};
static_assert(error_code_names.size() == control_error_code_count);

}  // namespace korvel::control::testing
