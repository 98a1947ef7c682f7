#include "wire/frame_reader.hpp"

#include <type_traits>
#include <utility>

#include "wire/common_frame_reader.hpp"
#include "wire/frame_members.hpp"

namespace korvel::control {
namespace {

std::optional<std::string> type_named_by(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto member = value.find("type");
    if (member == value.end() || !member->is_string()) return std::nullopt;
    return member->get_ref<const std::string&>();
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
    if (type == "event") return read_frame_as<EventFrame>(FrameType::Event, std::move(*parsed));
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
