/*
 * Holds one call's fields, forwards its verbs to the transport and its event reads to the call's
 * queue. The payload is kept as compacted text and parsed anew on every payload() call. Destroying
 * the handle closes the receiving end of the queue.
 */
#include <cstddef>
#include <string>
#include <utility>

#include "calls/event_queue.hpp"
#include "korvel/control/calls/call_handle.hpp"

namespace korvel::control {
namespace {

// A parked call keeps its payload's text without the space between its tokens.
void drop_space_between_tokens(std::string& text) {
    // Text that has no whitespace returns untouched, without the copy loop.
    if (text.find_first_of(" \t\n\r") == std::string::npos) return;
    std::size_t kept = 0;
    bool in_string = false;
    for (std::size_t index = 0; index < text.size(); ++index) {
        char c = text[index];
        if (in_string) {
            // The character after a backslash is copied along with it, so an escaped quote cannot
            // end the string.
            if (c == '\\' && index + 1 < text.size()) {
                text[kept++] = c;
                c = text[++index];
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            // Whitespace outside strings is dropped, so {"a": 1} becomes {"a":1}.
            continue;
        } else if (c == '"') {
            in_string = true;
        }
        text[kept++] = c;
    }
    text.resize(kept);
}

}  // namespace

CallHandle::CallHandle(Fields fields) : fields_(std::move(fields)) {
    drop_space_between_tokens(fields_.payload);
    // Gives back the capacity that compaction freed.
    fields_.payload.shrink_to_fit();
}

Json CallHandle::payload() const {
    auto parsed = parse_json_text(fields_.payload);
    // Text that fails to parse gives a null value.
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
