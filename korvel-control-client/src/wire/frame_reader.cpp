#include "wire/frame_reader.hpp"

#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "wire/common_frame_reader.hpp"
#include "wire/frame_members.hpp"
#include "wire/plain_json.hpp"

namespace korvel::control {
namespace {

using plain_json_detail::is_space;

std::optional<std::string> type_named_by(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto member = value.find("type");
    if (member == value.end() || !member->is_string()) return std::nullopt;
    return member->get_ref<const std::string&>();
}

// These walk a text the parser has accepted already: they only find where each part ends.
const char* skip_space(const char* at, const char* end) {
    while (at < end && is_space(*at)) ++at;
    return at;
}

// From the opening quote to just past the closing one.
const char* skip_string(const char* at, const char* end) {
    ++at;
    while (at < end && *at != '"') at += *at == '\\' && end - at > 1 ? 2 : 1;
    return at < end ? at + 1 : end;
}

const char* skip_value(const char* at, const char* end) {
    if (at == end) return at;
    if (*at == '"') return skip_string(at, end);
    if (*at != '{' && *at != '[') {
        while (at < end && !is_space(*at) && *at != ',' && *at != '}' && *at != ']') ++at;
        return at;
    }
    std::size_t open = 0;
    do {
        if (*at == '"') {
            at = skip_string(at, end);
            continue;
        }
        if (*at == '{' || *at == '[') ++open;
        if (*at == '}' || *at == ']') --open;
        ++at;
    } while (open != 0 && at < end);
    return at;
}

bool names_payload(std::string_view quoted) {
    if (quoted == "\"payload\"") return true;
    if (quoted.find('\\') == std::string_view::npos) return false;
    auto name = parse_json_text(quoted);
    return name && name->is_string() && name->get_ref<const std::string&>() == "payload";
}

// The text of the payload member of `text`, a JSON object that reads as an event frame;
// nothing when the frame has none.
std::optional<std::string_view> payload_text_in(std::string_view text) {
    const char* end = text.data() + text.size();
    const char* at = skip_space(text.data(), end);
    if (at == end || *at != '{') return std::nullopt;
    while (true) {
        at = skip_space(at + 1, end);
        if (at == end || *at != '"') return std::nullopt;
        const char* name_end = skip_string(at, end);
        const bool is_payload = names_payload(std::string_view(at, name_end - at));
        at = skip_space(skip_space(name_end, end) + 1, end);
        const char* value_end = skip_value(at, end);
        if (is_payload) return std::string_view(at, value_end - at);
        at = skip_space(value_end, end);
        if (at == end || *at != ',') return std::nullopt;
    }
}

template <class Frame>
InboundFrame read_frame_as(FrameType type, Json&& value) {
    auto frame = Frame::from_value(std::move(value));
    if (!frame) return UnreadableFrame{type, std::move(frame.error().text)};
    return std::move(*frame);
}

// Reads the frame `Frame` as a record from `value`, a Json or a Json to take over.
template <class Frame, class Value>
ReadResult<Frame> read_frame_record(Value&& value) {
    constexpr bool is_reply = std::is_same_v<Frame, ReplyFrame>;
    auto parts = wire_detail::read_frame_parts(
        std::forward<Value>(value),
        is_reply ? wire_detail::reply_record : wire_detail::event_record);
    if (!parts) return parts.error();
    if constexpr (is_reply) {
        return std::move(*parts).take_reply();
    } else {
        return std::move(*parts).take_event();
    }
}

}  // namespace

InboundFrame read_inbound_frame(std::string_view text) {
    auto common = read_common_frame(text);
    if (auto* reply = std::get_if<ReplyFrame>(&common)) return std::move(*reply);
    if (auto* event = std::get_if<EventFrame>(&common)) return std::move(*event);
    return read_parsed_frame(text);
}

InboundFrame read_parsed_frame(std::string_view text) {
    auto parsed = parse_json_text(text);
    if (!parsed) return MalformedFrame{std::move(parsed.error().text)};
    auto type = type_named_by(*parsed);
    if (type == "reply") return read_frame_as<ReplyFrame>(FrameType::Reply, std::move(*parsed));
    if (type == "event") {
        auto frame = read_frame_as<EventFrame>(FrameType::Event, std::move(*parsed));
        // The payload keeps the text it came as, as the quick path keeps it, rather than
        // the text of the value read from it: both ways give the same frame.
        if (auto* event = std::get_if<EventFrame>(&frame)) {
            if (auto kept = payload_text_in(text)) event->payload.assign(*kept);
        }
        return frame;
    }
    return UnknownFrame{std::move(type)};
}

ReadResult<ReplyFrame> ReplyFrame::from_value(const Json& value) {
    return read_frame_record<ReplyFrame>(value);
}

ReadResult<ReplyFrame> ReplyFrame::from_value(Json&& value) {
    return read_frame_record<ReplyFrame>(std::move(value));
}

ReadResult<EventFrame> EventFrame::from_value(const Json& value) {
    return read_frame_record<EventFrame>(value);
}

ReadResult<EventFrame> EventFrame::from_value(Json&& value) {
    return read_frame_record<EventFrame>(std::move(value));
}

}  // namespace korvel::control
