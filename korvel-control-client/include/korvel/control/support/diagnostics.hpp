#pragma once
// Structured diagnostic events. No sink is installed by default; an event then costs one
// relaxed atomic load. A sink may narrow the levels it takes per target, and an event of a
// level nobody takes costs that load and a bit test.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::control::diagnostics {

enum class Level { Trace, Debug, Info, Warn };

struct Field {
    std::string_view name;
    // Absent for an optional field that has no value. Borrowed: a sink copies what it keeps.
    std::optional<std::string_view> value;
};

struct Event {
    Level level;
    std::string_view target;
    std::string_view message;
    std::vector<std::pair<std::string, std::optional<std::string>>> fields;

    // The value of a named field, if the event has it and it holds a value.
    std::optional<std::string> field(std::string_view name) const;
    bool has_field(std::string_view name) const;
};

class Sink {
  public:
    virtual ~Sink() = default;
    virtual void record(const Event& event) = 0;
};

namespace target {
inline constexpr std::string_view session = "korvel_control_client::session";
inline constexpr std::string_view client = "korvel_control_client::client";
inline constexpr std::string_view server = "korvel_control_client::server";
inline constexpr std::string_view sip = "korvel_control_client::sip";
}  // namespace target

// Installs `sink` for the whole process (nullptr removes it), taking every level of every
// target.
void set_sink(std::shared_ptr<Sink> sink);

// Narrows what the installed sink takes from `target` to `minimum` and above; nullopt takes
// nothing. Installing a sink resets it to everything.
void set_minimum_level(std::string_view target, std::optional<Level> minimum);

namespace detail {

// Four bits per target, one per level, in the order of target_slot; zero when no sink is
// installed.
extern std::atomic<std::uint32_t> enabled_levels;

constexpr unsigned target_slot(std::string_view target) {
    if (target == target::session) return 0;
    if (target == target::client) return 1;
    if (target == target::server) return 2;
    if (target == target::sip) return 3;
    return 4;
}

constexpr std::uint32_t level_bit(Level level, std::string_view target) {
    return std::uint32_t{1} << (target_slot(target) * 4 + static_cast<unsigned>(level));
}

void dispatch(Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields);

}  // namespace detail

inline void emit(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    const std::uint32_t levels = detail::enabled_levels.load(std::memory_order_relaxed);
    if (levels != 0 && (levels & detail::level_bit(level, target)) != 0)
        detail::dispatch(level, target, message, fields);
}

}  // namespace korvel::control::diagnostics
