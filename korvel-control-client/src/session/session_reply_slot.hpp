#pragma once
// The pending table's end of one command: the handler that takes its outcome. Dropped
// without a reply, it tells the command the session closed.

#include <utility>

#include "korvel/control/calls/call_transport.hpp"
#include "korvel/control/error.hpp"
#include "korvel/control/wire/protocol.hpp"

namespace korvel::control {

class ReplySender {
  public:
    explicit ReplySender(ReplyHandler handler) : handler_(std::move(handler)) {}
    ReplySender(ReplySender&& other) noexcept
        : handler_(std::exchange(other.handler_, nullptr)), spent_(other.spent_) {}
    ReplySender& operator=(ReplySender&&) = delete;
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;

    ~ReplySender() {
        if (handler_ && !spent_) std::exchange(handler_, nullptr)(ClientError::closed());
    }

    // The spent handler stays here until the sender is dropped, so that its storage is freed
    // wherever that happens.
    void deliver(ReplyFrame reply) {
        spent_ = true;
        handler_(std::move(reply).into_result());
    }

    void fail(ClientError error) && { std::exchange(handler_, nullptr)(std::move(error)); }

  private:
    ReplyHandler handler_;
    bool spent_ = false;
};

}  // namespace korvel::control
