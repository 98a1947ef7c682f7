#pragma once
// The event sink of one accepted connection's session: hands each event, with that
// session, to the server's event sink.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvel/control/server.hpp"
#include "korvel/control/session.hpp"
#include "korvel/control/wire/protocol.hpp"

namespace korvel::control {

class ConnectionEventForwarder final : public SessionEventSink {
  public:
    // Without a sink every event is dropped.
    explicit ConnectionEventForwarder(std::shared_ptr<ServerEventSink> sink);

    void on_event(EventFrame frame) override;

    // Records the connection's session. The forwarder exists before the session does,
    // so events its reader delivers earlier are held and forwarded here, in order.
    void set_session(const std::shared_ptr<Session>& session);

    // The connection has closed: the calls it started end, and nothing more is forwarded.
    void connection_closed();

  private:
    void forward_locked(EventFrame frame, const std::shared_ptr<Session>& session);

    const std::shared_ptr<ServerEventSink> sink_;

    std::mutex mutex_;
    // Weak: the session owns this forwarder; its calls keep it alive.
    std::weak_ptr<Session> session_;
    bool session_set_ = false;
    bool closed_ = false;
    std::vector<EventFrame> early_;
    std::vector<std::string> started_channels_;
};

}  // namespace korvel::control
