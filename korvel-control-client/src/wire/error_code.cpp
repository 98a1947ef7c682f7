/*
 * Maps each control error code to a snake_case wire name and a CamelCase display name through one
 * table indexed by the code's value, and finds a code from its wire name by linear search.
 */
#include "korvel/control/wire/error_code.hpp"

#include <array>

namespace korvel::control {
namespace {

struct CodeNames {
    std::string_view wire;
    std::string_view display;
};

constexpr std::array<CodeNames, control_error_code_count> code_names{{
    {"unauthorized", "Unauthorized"},
    {"forbidden", "Forbidden"},
    {"not_found", "NotFound"},
    {"bad_request", "BadRequest"},
    {"conflict", "Conflict"},
    {"invalid_state", "InvalidState"},
    {"rate_limited", "RateLimited"},
    {"originate_denied", "OriginateDenied"},
    {"unsupported_verb", "UnsupportedVerb"},
    {"unsupported_version", "UnsupportedVersion"},
    {"protocol_error", "ProtocolError"},
    {"unavailable", "Unavailable"},
}};

}  // namespace

std::string_view wire_name(ControlErrorCode code) {
    // at() throws std::out_of_range for a value past the table rather than reading outside it.
    return code_names.at(static_cast<std::size_t>(code)).wire;
}

std::string_view display_name(ControlErrorCode code) {
    return code_names.at(static_cast<std::size_t>(code)).display;
}

std::optional<ControlErrorCode> control_error_code_from_wire(std::string_view name) {
    for (std::size_t index = 0; index < code_names.size(); ++index) {
        // An exact, case-sensitive match; an unknown name gives nullopt.
        if (code_names[index].wire == name) return static_cast<ControlErrorCode>(index);
    }
    return std::nullopt;
}

}  // namespace korvel::control
