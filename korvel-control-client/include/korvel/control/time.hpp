#pragma once
// Spans of time as the settings carry them, and the steady-clock deadlines they become.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace korvel::control {

// A span of time as seconds and nanoseconds, wide enough for any millisecond setting.
struct Duration {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;

    static Duration from_millis(std::uint64_t millis);
    friend bool operator==(const Duration&, const Duration&) = default;
};

// "10s", "1.5s", "250ms", "0ns": the short form used in timeout texts.
std::string format_duration_short(Duration duration);

using SteadyDeadline = std::optional<std::chrono::steady_clock::time_point>;

// Now plus `duration`, or nothing when that lies beyond what the steady clock can hold.
SteadyDeadline deadline_after(Duration duration);

}  // namespace korvel::control
