#include <utility>

#include "calls/event_queue.hpp"
#include "korvel/control/calls/call_handle.hpp"

namespace korvel::control {

CallHandle::CallHandle(Fields fields) : fields_(std::move(fields)) {
    // Text that cannot be written (not UTF-8) keeps its tree.
    if (append_json_text(payload_text_, fields_.payload)) {
        fields_.payload = Json();
    } else {
        payload_text_.clear();
    }
    payload_text_.shrink_to_fit();
}

Json CallHandle::payload() const {
    if (payload_text_.empty()) return fields_.payload;
    auto parsed = parse_json_text(payload_text_);
    return parsed ? std::move(*parsed) : Json();
}

CallHandle::~CallHandle() {
    if (fields_.events) fields_.events->close_receiver();
}

Json CallHandle::target() const {
    auto target = Json::object();
    target["channel"] = fields_.channel;
    return target;
}

void CallHandle::start_verb(SipVerb verb, Json args, ReplyHandler on_outcome) const {
    fields_.transport->send_command(
        Command{std::string("sip"), std::string(wire_name(verb)), target(), std::move(args)},
        std::move(on_outcome));
}

std::optional<EventItem> CallHandle::try_take_event() {
    return fields_.events->try_take();
}

std::optional<EventItem> CallHandle::take_event_or_wait(EventTicket ticket, EventHandoff handoff) {
    return fields_.events->take_or_wait(ticket, std::move(handoff));
}

bool CallHandle::withdraw_event_wait(EventTicket ticket) {
    return fields_.events->withdraw(ticket);
}

void CallHandle::give_back_event(EventItem item) {
    fields_.events->give_back(std::move(item));
}

}  // namespace korvel::control
