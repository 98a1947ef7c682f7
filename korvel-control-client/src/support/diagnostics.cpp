#include "korvel/control/support/diagnostics.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

namespace korvel::control::diagnostics {

namespace {

constexpr unsigned target_slots = 5;
constexpr std::uint32_t every_level = (std::uint32_t{1} << (target_slots * 4)) - 1;

// Never destroyed: runtime threads may still emit while the process exits.
struct SinkState {
    std::mutex mutex;
    std::shared_ptr<Sink> installed;
    // What the installed sink asked for; published only while a sink is installed.
    std::uint32_t requested_levels = 0;
};

SinkState& sink_state() {
    static SinkState& state = *std::make_unique<SinkState>().release();
    return state;
}

std::shared_ptr<Sink> current_sink() {
    auto& state = sink_state();
    std::lock_guard lock(state.mutex);
    return state.installed;
}

void publish_locked(const SinkState& state) {
    detail::enabled_levels.store(state.installed ? state.requested_levels : 0,
                                 std::memory_order_relaxed);
}

}  // namespace

namespace detail {

std::atomic<std::uint32_t> enabled_levels{0};

void dispatch(Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields) {
    auto sink = current_sink();
    if (!sink) return;
    Event event{level, target, message, {}};
    event.fields.reserve(fields.size());
    for (const auto& field : fields) {
        event.fields.emplace_back(
            std::string(field.name),
            field.value ? std::optional<std::string>(*field.value) : std::nullopt);
    }
    sink->record(event);
}

}  // namespace detail

void set_sink(std::shared_ptr<Sink> sink) {
    auto& state = sink_state();
    // The sink replaced is released after the lock: its destructor may take locks of its own.
    std::shared_ptr<Sink> replaced;
    std::lock_guard lock(state.mutex);
    replaced = std::exchange(state.installed, std::move(sink));
    state.requested_levels = every_level;
    publish_locked(state);
}

void set_minimum_level(std::string_view target, std::optional<Level> minimum) {
    const unsigned shift = detail::target_slot(target) * 4;
    std::uint32_t levels = 0;
    if (minimum) levels = (0xFu << static_cast<unsigned>(*minimum)) & 0xFu;
    auto& state = sink_state();
    std::lock_guard lock(state.mutex);
    state.requested_levels =
        (state.requested_levels & ~(std::uint32_t{0xF} << shift)) | (levels << shift);
    publish_locked(state);
}

std::optional<std::string> Event::field(std::string_view name) const {
    auto found = std::find_if(fields.begin(), fields.end(),
                              [&](const auto& field) { return field.first == name; });
    if (found == fields.end()) return std::nullopt;
    return found->second;
}

bool Event::has_field(std::string_view name) const {
    return std::any_of(fields.begin(), fields.end(),
                       [&](const auto& field) { return field.first == name; });
}

}  // namespace korvel::control::diagnostics
