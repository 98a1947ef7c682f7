/*
 * Forwards one connection's session events to the server's event sink. Events that arrive before
 * set_session supplies the session are buffered. Channels named by StasisStart events are
 * remembered so connection_closed can report them once. A single mutex serializes on_event,
 * set_session and connection_closed.
 */
#include "server/connection_event_forwarder.hpp"

#include <algorithm>
#include <utility>

namespace korvel::control {

ConnectionEventForwarder::ConnectionEventForwarder(std::shared_ptr<ServerEventSink> sink)
    : sink_(std::move(sink)) {}

void ConnectionEventForwarder::on_event(EventFrame frame) {
    if (!sink_) return;
    // Held while forwarding, so that events reach the sink in frame order whichever of
    // the reader and `set_session` forwards them.
    std::lock_guard lock(mutex_);
    // After connection_closed, nothing is buffered or forwarded.
    if (closed_) return;
    if (!session_set_) {
        early_.push_back(std::move(frame));
        return;
    }
    auto session = session_.lock();
    // Once the session has been destroyed, events are dropped.
    if (!session) return;
    forward_locked(std::move(frame), session);
}

void ConnectionEventForwarder::set_session(const std::shared_ptr<Session>& session) {
    std::lock_guard lock(mutex_);
    session_ = session;
    session_set_ = true;
    // Drained under the lock, so an event arriving meanwhile waits and lands after these.
    auto early = std::exchange(early_, {});
    for (auto& frame : early) forward_locked(std::move(frame), session);
}

void ConnectionEventForwarder::forward_locked(EventFrame frame,
                                              const std::shared_ptr<Session>& session) {
    // Each channel is recorded once, however many StasisStart events name it.
    if (frame.channel && frame.event == "StasisStart" &&
        std::find(started_channels_.begin(), started_channels_.end(), *frame.channel) ==
            started_channels_.end())
        started_channels_.push_back(*frame.channel);
    sink_->on_event(std::move(frame), session);
}

void ConnectionEventForwarder::connection_closed() {
    std::shared_ptr<Session> session;
    std::vector<std::string> channels;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        session = session_.lock();
        channels = std::exchange(started_channels_, {});
        early_.clear();
    }
    // The sink is called outside the lock, and only while the session still exists and at least
    // one channel started.
    if (sink_ && session && !channels.empty()) sink_->connection_closed(channels, session);
}

}  // namespace korvel::control
