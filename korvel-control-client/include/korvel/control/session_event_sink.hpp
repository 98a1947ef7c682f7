#pragma once
// Where a session hands the events it reads: in production, the call registry.

#include <memory>

#include "korvel/control/calls/call_transport.hpp"
#include "korvel/control/frame_consumer.hpp"
#include "korvel/control/wire/protocol.hpp"

namespace korvel::control {

class SessionEventSink {
  public:
    virtual ~SessionEventSink() = default;
    // Called on the session's reader, one event at a time, in frame order. A call that the
    // event starts sends its commands through `transport`.
    virtual void dispatch_event(EventFrame frame,
                                const std::shared_ptr<CallTransport>& transport) = 0;
    // Where the session's frames are consumed, for it to read them there; none: on its lane.
    // Asked from any thread, now and then.
    virtual std::shared_ptr<FrameConsumer> frame_consumer() const { return nullptr; }
};

}  // namespace korvel::control
