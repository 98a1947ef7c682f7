#pragma once
// The media plan and the options of an originated call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "korvel/control/verbs/dial.hpp"
#include "korvel/control/verbs/header_list.hpp"

namespace korvel::control {

// Members carry initializers so that designated initializers name only what is set.
struct OriginateMedia {
    // The server anchors the leg's media.
    struct Anchored {
        std::optional<std::string> profile{};
        std::optional<std::string> ws_uri{};
    };
    // The caller's own SDP offer.
    struct Sdp {
        std::string offer{};
    };
    struct Body {
        std::string body{};
        std::string content_type{};
    };

    std::variant<Anchored, Sdp, Body> plan;

    void insert_into(Json& args) const;
};

class Refresher {
  public:
    enum Value : std::uint8_t { Uac, Uas, B2bua };

    constexpr Refresher(Value value) : value_(value) {}

    // "uac", "uas" or "b2bua" in any ASCII case; no trimming.
    static std::optional<Refresher> parse(std::string_view text);

    constexpr Value value() const { return value_; }
    std::string_view wire_name() const;

    friend constexpr bool operator==(Refresher, Refresher) = default;

  private:
    Value value_;
};

// A present timer with nothing set still runs one with the server's defaults; an absent
// one leaves the server's configured timer in force.
struct SessionTimer {
    std::optional<std::uint32_t> expires{};
    std::optional<std::uint32_t> min_se{};
    std::optional<Refresher> refresher{};

    // An object holding the set members only, so an all-absent timer is {}.
    Json to_value() const;
};

struct OriginateOptions {
    std::optional<std::uint64_t> timeout{};
    HeaderList headers{};
    // Channel variables (name, value).
    HeaderList vars{};
    std::optional<std::string> from{};
    std::optional<std::string> from_display{};
    std::optional<std::string> to_display{};
    std::optional<std::string> next_hop{};
    std::optional<std::string> p_asserted_identity{};
    std::optional<std::string> on_lost{};
    std::optional<SessionTimer> session_timer{};
    std::optional<Privacy> privacy{};

    void insert_into(Json& args) const;
};

}  // namespace korvel::control
