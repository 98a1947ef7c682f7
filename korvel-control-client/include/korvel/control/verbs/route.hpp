#pragma once
// One carrier of a route command.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "korvel/control/verbs/header_list.hpp"

namespace korvel::control {

// Members carry initializers so that designated initializers name only what is set.
struct RouteTarget {
    std::string uri{};
    std::optional<std::string> next_hop{};
    // Applied to this attempt only.
    HeaderList headers{};
    // The bound on this target's wait for progress, passed on unchanged.
    std::optional<std::uint32_t> timeout{};
    bool reroute_after_progress = false;

    // The bare uri text when nothing else is set, otherwise an object.
    Json to_value() const;
};

}  // namespace korvel::control
