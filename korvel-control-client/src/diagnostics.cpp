/*
 * Holds the single process-wide diagnostics sink behind a mutex. set_sink installs or clears the
 * sink. dispatch copies each emitted field into an owned Event and records it on whatever sink is
 * installed at that moment.
 */
#include "korvel/control/diagnostics.hpp"

#include <algorithm>
#include <mutex>

namespace korvel::control::diagnostics {

namespace {

std::mutex sink_mutex;
std::shared_ptr<Sink> installed_sink;

std::shared_ptr<Sink> current_sink() {
    // The shared_ptr is copied under the lock, so a sink replaced during record stays alive until
    // that call returns.
    std::lock_guard lock(sink_mutex);
    return installed_sink;
}

}  // namespace

namespace detail {

std::atomic<bool> sink_installed{false};

void dispatch(Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields) {
    auto sink = current_sink();
    // With no sink installed, the event is dropped before anything is built.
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

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
    }
    // Reached only for a value outside the four named levels.
    return "UNKNOWN";
}

void set_sink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(sink_mutex);
    installed_sink = std::move(sink);
    // The flag is updated under the same lock as the pointer, so it matches the sink most recently
    // set.
    detail::sink_installed.store(installed_sink != nullptr, std::memory_order_relaxed);
}

std::optional<std::string> Event::field(std::string_view name) const {
    auto found = std::find_if(fields.begin(), fields.end(),
                              [&](const auto& field) { return field.first == name; });
    // An absent field and a field present without a value both give nothing here; has_field tells
    // them apart.
    if (found == fields.end()) return std::nullopt;
    return found->second;
}

bool Event::has_field(std::string_view name) const {
    return std::any_of(fields.begin(), fields.end(),
                       [&](const auto& field) { return field.first == name; });
}

}  // namespace korvel::control::diagnostics
