#pragma once
// How much longer than on a quiet machine the tests' waits may run: every wait, bound and
// idle window in the tests goes through `scaled`, so that a slow build (a sanitizer) or a
// busy machine stretches them all at once. KORVEL_TEST_TIMEOUT_FACTOR, a positive number,
// sets the factor; unset or empty, it is 1.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>

#include "korvel/control/time.hpp"

namespace korvel::control::testing {

inline double timeout_factor() {
    static const double factor = [] {
        const char* text = std::getenv("KORVEL_TEST_TIMEOUT_FACTOR");
        if (text == nullptr || *text == '\0') return 1.0;
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        if (*end != '\0' || !std::isfinite(value) || value <= 0) {
            // A wrong factor would quietly make every bound meaningless.
            std::cerr << "KORVEL_TEST_TIMEOUT_FACTOR must be a positive number, not \"" << text
                      << "\"\n";
            std::abort();
        }
        return value;
    }();
    return factor;
}

template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> wait) {
    const std::chrono::duration<double, std::milli> stretched = wait * timeout_factor();
    return std::chrono::ceil<std::chrono::milliseconds>(stretched);
}

inline Duration scaled(Duration wait) {
    const auto nanos = std::chrono::duration<double, std::nano>(
        (static_cast<double>(wait.seconds) * 1e9 + wait.nanos) * timeout_factor());
    const auto whole = std::chrono::ceil<std::chrono::nanoseconds>(nanos).count();
    return Duration{static_cast<std::uint64_t>(whole / 1'000'000'000),
                    static_cast<std::uint32_t>(whole % 1'000'000'000)};
}

}  // namespace korvel::control::testing
