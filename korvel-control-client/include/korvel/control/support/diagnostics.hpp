#pragma once
// Structured diagnostic events. No sink is installed by default; an event then costs one
// relaxed atomic load. An installed sink takes every event and decides for itself.

#include <atomic>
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

namespace detail {

// Lets an event skip the sink's lock when there is no sink.
extern std::atomic<bool> sink_installed;

void dispatch(Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields);

}  // namespace detail

inline void emit(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    if (detail::sink_installed.load(std::memory_order_relaxed))
        detail::dispatch(level, target, message, fields);
}

}  // namespace korvel::control::diagnostics
