/*
 * Renders each InboundFrame kind as one line: an event with its optional routing members and
 * payload, a reply with its id, status, result and error, and each refusal kind with its text.
 * Payloads and results are parsed and written back out, with any names their text repeated inside
 * objects appended. Two lines are therefore equal only when the values and their repeated names
 * agree.
 */
#include "support/frame_outcome.hpp"

#include <optional>
#include <variant>

#include "korvel/control/wire/json.hpp"

namespace korvel::control::testing {
namespace {

// The names of the objects in `value` that the text gave twice, outermost first.
void collect_repeated_names(const Json& value, std::string& out) {
    if (value.is_object()) {
        // An empty `repeated_name` means the object's text gave no name twice.
        const auto& name = value.get_ref<const Json::object_t&>().repeated_name;
        // For example, an object whose text gave "a" twice adds " twice:a".
        if (!name.empty()) out += " twice:" + name;
        // Depth-first, so outer repeats come before inner ones, matching the order this text
        // promises.
        for (const auto& [key, member] : value.items()) collect_repeated_names(member, out);
    } else if (value.is_array()) {
        for (const auto& member : value) collect_repeated_names(member, out);
    }
}

// A value as its written text, with the names the text gave twice.
std::string value_text(const Json& value) {
    std::string text;
    // A marker is returned instead of throwing, so the mismatch shows in the compared line.
    if (!append_json_text(text, value)) return "<a value that cannot be written>";
    collect_repeated_names(value, text);
    return text;
}

// A payload's kept text as the value it reads as.
std::string payload_text(const std::string& kept) {
    auto value = parse_json_text(kept);
    return value ? value_text(*value) : "<a payload text that does not parse>";
}

std::string optional_text(const char* name, const std::optional<std::string>& value) {
    // An absent member adds nothing, so an absent member and a present one give different lines.
    return value ? std::string(" ") + name + "=" + *value : std::string();
}

}  // namespace

std::string frame_outcome(const InboundFrame& frame) {
    if (const auto* event = std::get_if<EventFrame>(&frame)) {
        return "event " + event->event + optional_text("channel", event->channel) +
               optional_text("app", event->app) + optional_text("call_id", event->call_id) +
               optional_text("sip_call_id", event->sip_call_id) + " payload " +
               payload_text(event->payload);
    }
    if (const auto* reply = std::get_if<ReplyFrame>(&frame)) {
        std::string line =
            "reply " + reply->id + (reply->status == ReplyStatus::Ok ? " ok" : " error");
        if (reply->result) line += " result " + value_text(*reply->result);
        if (reply->error)
            line += " error " + std::string(wire_name(reply->error->code)) + ": " +
                    reply->error->message;
        return line;
    }
    if (const auto* malformed = std::get_if<MalformedFrame>(&frame))
        return "malformed: " + malformed->error;
    if (const auto* unreadable = std::get_if<UnreadableFrame>(&frame))
        return std::string(unreadable->type == FrameType::Reply ? "unreadable reply: "
                                                                : "unreadable event: ") +
               unreadable->error;
    // The remaining alternative is taken to be UnknownFrame.
    const auto& type = std::get<UnknownFrame>(frame).type;
    return type ? "unknown \"" + *type + "\"" : std::string("unknown");
}

}  // namespace korvel::control::testing
