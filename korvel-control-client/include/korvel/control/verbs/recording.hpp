#pragma once
// How record_start records a call's audio.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/control/wire/json.hpp"

namespace korvel::control {

class RecordDirection {
  public:
    enum Value : std::uint8_t { Ingress, Egress, Both };

    constexpr RecordDirection(Value value) : value_(value) {}

    // "ingress", "egress" or "both" in any ASCII case; no trimming.
    static std::optional<RecordDirection> parse(std::string_view text);

    constexpr Value value() const { return value_; }
    std::string_view wire_name() const;

    friend constexpr bool operator==(RecordDirection, RecordDirection) = default;

  private:
    Value value_;
};

class AudioChannels {
  public:
    enum Value : std::uint8_t { Mono, Stereo };

    constexpr AudioChannels(Value value) : value_(value) {}

    // "mono" or "stereo" in any ASCII case; no trimming.
    static std::optional<AudioChannels> parse(std::string_view text);

    constexpr Value value() const { return value_; }
    std::string_view wire_name() const;

    friend constexpr bool operator==(AudioChannels, AudioChannels) = default;

  private:
    Value value_;
};

// Members carry initializers so that designated initializers name only what is set.
struct RecordOptions {
    std::optional<RecordDirection> direction{};
    std::optional<AudioChannels> channels{};
    std::optional<std::uint64_t> max_duration_ms{};
    std::optional<std::uint64_t> silence_ms{};
    std::optional<std::string> path{};

    // A new object with the set options only; nothing set gives {}.
    Json to_args() const;
};

}  // namespace korvel::control
