/*
 * Builds and prints the client's Duration of whole seconds plus nanoseconds, and turns it into a
 * steady-clock deadline. format_duration_short picks the largest unit with a nonzero whole part
 * and prints the remainder as a decimal fraction stripped of trailing zeros.
 */
#include "korvel/control/time.hpp"

#include <string_view>
#include <type_traits>

namespace korvel::control {
namespace {

// Appends `whole`, then "." and the fraction's digits without trailing zeros when it is
// not zero, then `unit`.
void append_with_fraction(std::string& out, std::uint64_t whole, std::uint32_t fraction,
                          int fraction_digits, std::string_view unit) {
    out += std::to_string(whole);
    if (fraction != 0) {
        std::string digits = std::to_string(fraction);
        // Restores the leading zeros that to_string drops: 5000 at 6 digits becomes "005000",
        // which is then trimmed to "005".
        digits.insert(0, static_cast<std::size_t>(fraction_digits) - digits.size(), '0');
        digits.erase(digits.find_last_not_of('0') + 1);
        out += '.';
        out += digits;
    }
    out += unit;
}

}  // namespace

Duration Duration::from_millis(std::uint64_t millis) {
    return Duration{millis / 1000, static_cast<std::uint32_t>(millis % 1000) * 1'000'000U};
}

std::string format_duration_short(Duration duration) {
    std::string out;
    const std::uint32_t n = duration.nanos;
    // Seconds 2 with nanos 30,000,000 prints "2.03s", and seconds 0 with nanos 1,500,000 prints
    // "1.5ms". Zero prints "0ns".
    if (duration.seconds > 0) {
        append_with_fraction(out, duration.seconds, n, 9, "s");
    } else if (n >= 1'000'000) {
        append_with_fraction(out, n / 1'000'000, n % 1'000'000, 6, "ms");
    } else if (n >= 1'000) {
        append_with_fraction(out, n / 1'000, n % 1'000, 3, "\u00b5s");
    } else {
        append_with_fraction(out, n, 0, 0, "ns");
    }
    return out;
}

SteadyDeadline deadline_after(Duration duration) {
    using Clock = std::chrono::steady_clock;
    static_assert(std::is_same_v<Clock::period, std::nano>);
    constexpr std::uint64_t nanos_per_second = 1'000'000'000;
    const auto now = Clock::now();
    // These are the nanoseconds left before the clock's maximum. The duration must be strictly
    // less, compared by seconds and then by remainder, so the sum below fits the clock's rep.
    const auto headroom = static_cast<std::uint64_t>((Clock::time_point::max() - now).count());
    const std::uint64_t whole_seconds = headroom / nanos_per_second;
    if (duration.seconds > whole_seconds ||
        (duration.seconds == whole_seconds && duration.nanos >= headroom % nanos_per_second))
        return std::nullopt;
    return now + Clock::duration(
                     static_cast<Clock::rep>(duration.seconds * nanos_per_second + duration.nanos));
}

}  // namespace korvel::control
