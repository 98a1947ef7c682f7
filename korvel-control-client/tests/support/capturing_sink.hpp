#pragma once
// A diagnostics sink that keeps every event, for tests that assert what was logged.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvel/control/support/diagnostics.hpp"

namespace korvel::control::testing {

struct CapturedEvent {
    diagnostics::Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::optional<std::string>>> fields;
    // When it was emitted.
    std::chrono::steady_clock::time_point at;

    std::optional<std::string> field(std::string_view name) const;
    bool has_field(std::string_view name) const;
};

class CapturingSink : public diagnostics::Sink {
  public:
    void record(const diagnostics::Event& event) override;
    std::vector<CapturedEvent> events() const;
    std::vector<CapturedEvent> with_message(std::string_view message) const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<CapturedEvent> events_;
};

// Installs a capturing sink for the life of the guard.
class ScopedCapture {
  public:
    ScopedCapture();
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;

    CapturingSink& sink() { return *sink_; }

  private:
    std::shared_ptr<CapturingSink> sink_;
};

}  // namespace korvel::control::testing
