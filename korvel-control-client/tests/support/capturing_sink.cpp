/*
 * Stores each diagnostics event as an owned copy under one mutex, so tests can take snapshots
 * while other threads log. `ScopedCapture` installs a fresh sink when built and clears the global
 * sink when destroyed.
 */
#include "support/capturing_sink.hpp"

#include <algorithm>

namespace korvel::control::testing {

std::optional<std::string> CapturedEvent::field(std::string_view name) const {
    // The first field with this name wins. A field that is present with no value also yields
    // nullopt, which is why `has_field` exists.
    for (const auto& [field_name, value] : fields)
        if (field_name == name) return value;
    return std::nullopt;
}

bool CapturedEvent::has_field(std::string_view name) const {
    return std::any_of(fields.begin(), fields.end(),
                       [&](const auto& field) { return field.first == name; });
}

void CapturingSink::record(const diagnostics::Event& event) {
    std::lock_guard lock(mutex_);
    // The timestamp is taken when the event is recorded here.
    events_.push_back({event.level, std::string(event.target), std::string(event.message),
                       event.fields, std::chrono::steady_clock::now()});
}

std::vector<CapturedEvent> CapturingSink::events() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers can read it without holding the lock.
    return events_;
}

std::vector<CapturedEvent> CapturingSink::with_message(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::vector<CapturedEvent> found;
    for (const auto& event : events_)
        if (event.message == message) found.push_back(event);
    return found;
}

void CapturingSink::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

ScopedCapture::ScopedCapture() : sink_(std::make_shared<CapturingSink>()) {
    diagnostics::set_sink(sink_);
}

ScopedCapture::~ScopedCapture() {
    // Resets to null rather than to any earlier sink.
    diagnostics::set_sink(nullptr);
}

}  // namespace korvel::control::testing
