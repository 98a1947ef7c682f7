#pragma once
// One call: its identity, the commands it sends, and the reading end of its event queue.

#include <memory>
#include <optional>
#include <string>

#include "korvel/control/calls/call_transport.hpp"
#include "korvel/control/calls/queued_event.hpp"
#include "korvel/control/error.hpp"
#include "korvel/control/verbs/sip_verb.hpp"
#include "korvel/control/wire/protocol.hpp"

namespace korvel::control {

class EventQueue;

// One call. Nothing but the contents of its queue changes after construction, so
// its fields may be read from any thread.
class CallHandle {
  public:
    struct Fields {
        std::string channel;
        std::optional<std::string> call_id;
        std::optional<std::string> sip_call_id;
        // Absent for a re-attached call.
        std::optional<std::string> app;
        // The JSON text of the StasisStart's payload, as its frame kept it, or of the
        // snapshot's JSON form for a re-attached call.
        std::string payload;
        std::shared_ptr<CallTransport> transport;
        // The receiving end of the call's queue.
        std::shared_ptr<EventQueue> events;
        bool reattached = false;
    };

    explicit CallHandle(Fields fields);
    // Releases the receiving end: later pushes to the queue drop their items.
    ~CallHandle();
    CallHandle(const CallHandle&) = delete;
    CallHandle& operator=(const CallHandle&) = delete;

    const std::string& channel() const { return fields_.channel; }
    const std::optional<std::string>& call_id() const { return fields_.call_id; }
    const std::optional<std::string>& sip_call_id() const { return fields_.sip_call_id; }
    const std::optional<std::string>& app() const { return fields_.app; }
    // Rebuilt from its text on each call: a parked call keeps only the text.
    Json payload() const;
    const std::string& payload_text() const { return fields_.payload; }
    bool reattached() const { return fields_.reattached; }
    const std::shared_ptr<CallTransport>& transport() const { return fields_.transport; }

    // {"channel": <channel id>}
    Json target() const;

    // Sends module "sip", the verb's wire name, this call's target and `args`;
    // `on_outcome` takes the transport's outcome, unchanged. The caller keeps the handle
    // alive until then.
    void start_verb(SipVerb verb, Json args, ReplyHandler on_outcome) const;

    // The item or the end when it can be had at once without waiting; nothing otherwise.
    std::optional<EventItem> try_take_event();
    // The next event of this call: the item or the end at once when no reader is ahead;
    // otherwise nothing, and `handoff` waits in line under `ticket` (unique among the
    // waiting handoffs). Readers are served one at a time in the order they asked, each
    // with its own item; a handoff is called once, on the thread that brings the item, and
    // must not block.
    std::optional<EventItem> take_event_or_wait(EventTicket ticket, EventHandoff handoff);
    // Leaves the line; false when the reader has been served already.
    bool withdraw_event_wait(EventTicket ticket);
    // An item handed to a reader that went away before taking it: it goes to the next
    // reader, or back to the front of the queue.
    void give_back_event(EventItem item);

  private:
    Fields fields_;
};

}  // namespace korvel::control
