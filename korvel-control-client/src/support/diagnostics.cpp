/*
 * Routes diagnostic events to one process-wide sink that can be replaced at any time. set_sink
 * swaps the installed sink under a mutex and records in detail::sink_installed whether one is
 * present. dispatch takes a shared copy of the sink under that same mutex, copies the field names
 * and values into an Event, and hands it to record with the lock released.
 */
#include "korvel/control/support/diagnostics.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

namespace korvel::control::diagnostics {

namespace {

// Never destroyed: runtime threads may still emit while the process exits.
struct SinkState {
    std::mutex mutex;
    std::shared_ptr<Sink> installed;
};

SinkState& sink_state() {
    // The state is released from its unique_ptr, so no destructor ever runs for it during static
    // destruction.
    static SinkState& state = *std::make_unique<SinkState>().release();
    return state;
}

std::shared_ptr<Sink> current_sink() {
    auto& state = sink_state();
    std::lock_guard lock(state.mutex);
    return state.installed;
}

}  // namespace

namespace detail {

std::atomic<bool> sink_installed{false};

void dispatch(Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields) {
    auto sink = current_sink();
    // With no sink installed, nothing is copied.
    if (!sink) return;
    Event event{level, target, message, {}};
    event.fields.reserve(fields.size());
    for (const auto& field : fields) {
        event.fields.emplace_back(
            std::string(field.name),
            field.value ? std::optional<std::string>(*field.value) : std::nullopt);
    }
    // The mutex is not held here, so a sink's record may itself call set_sink.
    sink->record(event);
}

}  // namespace detail

void set_sink(std::shared_ptr<Sink> sink) {
    auto& state = sink_state();
    // The sink replaced is released after the lock: its destructor may take locks of its own.
    std::shared_ptr<Sink> replaced;
    std::lock_guard lock(state.mutex);
    replaced = std::exchange(state.installed, std::move(sink));
    detail::sink_installed.store(state.installed != nullptr, std::memory_order_relaxed);
}

std::optional<std::string> Event::field(std::string_view name) const {
    auto found = std::find_if(fields.begin(), fields.end(),
                              [&](const auto& field) { return field.first == name; });
    if (found == fields.end()) return std::nullopt;
    // The first field with the name wins. A field with no value gives nullopt just as an absent
    // one does; has_field tells the two apart.
    return found->second;
}

bool Event::has_field(std::string_view name) const {
    return std::any_of(fields.begin(), fields.end(),
                       [&](const auto& field) { return field.first == name; });
}

}  // namespace korvel::control::diagnostics
