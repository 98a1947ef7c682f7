#pragma once
// The targets and call-wide options of a dial command.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "korvel/control/verbs/header_list.hpp"

namespace korvel::control {

class DialStrategy {
  public:
    enum Value : std::uint8_t { Parallel, Sequential };

    constexpr DialStrategy(Value value) : value_(value) {}

    // "parallel" or "sequential" in any ASCII case; no trimming.
    static std::optional<DialStrategy> parse(std::string_view text);

    constexpr Value value() const { return value_; }
    std::string_view wire_name() const;

    friend constexpr bool operator==(DialStrategy, DialStrategy) = default;

  private:
    Value value_;
};

class Privacy {
  public:
    enum Value : std::uint8_t { Allowed, Restricted };

    constexpr Privacy(Value value) : value_(value) {}

    // Exactly "allowed" or "restricted": no case folding, no trimming.
    static std::optional<Privacy> parse(std::string_view text);

    constexpr Value value() const { return value_; }
    std::string_view wire_name() const;

    friend constexpr bool operator==(Privacy, Privacy) = default;

  private:
    Value value_;
};

// Members carry initializers so that designated initializers name only what is set.
struct DialTarget {
    // Dialed as written.
    struct Uri {
        std::string uri{};
        std::optional<std::string> next_hop{};
    };
    // Forked by the server to every contact registered against it, each over its own flow,
    // which is why it can take no next hop.
    struct Aor {
        std::string aor{};
    };

    std::variant<Uri, Aor> address;
    HeaderList headers{};

    // A uri with nothing else is the bare uri text; every other target is an object.
    Json to_value() const;
};

struct DialOptions {
    std::optional<DialStrategy> strategy{};
    // Ring timeout in seconds.
    std::optional<std::uint32_t> timeout{};
    // Applied to every branch's INVITE.
    HeaderList headers{};
    std::optional<std::string> profile{};
    std::optional<std::string> from{};
    std::optional<std::string> from_display{};
    std::optional<std::string> p_asserted_identity{};
    std::optional<Privacy> privacy{};

    void insert_into(Json& args) const;
};

}  // namespace korvel::control
