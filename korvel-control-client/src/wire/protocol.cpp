#include "korvel/control/wire/protocol.hpp"

#include <array>
#include <utility>

#include "wire/record_reader.hpp"

namespace korvel::control {
namespace {

using record::Field;
using record::Presence;

constexpr std::array<std::string_view, 3> frame_type_names{"command", "reply", "event"};
constexpr std::array<std::string_view, 2> reply_status_names{"ok", "error"};

const std::array<std::string_view, control_error_code_count>& control_error_code_names() {
    static const auto names = [] {
        std::array<std::string_view, control_error_code_count> list{};
        for (std::size_t index = 0; index < list.size(); ++index)
            list[index] = wire_name(static_cast<ControlErrorCode>(index));
        return list;
    }();
    return names;
}

constexpr std::array<std::string_view, EventKind::named_count> event_kind_names{
    "StasisStart",         "StasisEnd",      "ChannelStateChange", "ChannelHangupRequest",
    "ChannelDtmfReceived", "PlayStarted",    "TransferRequested",  "TransferProgress",
    "TransferCompleted",   "TransferFailed", "ChannelBridged",     "BridgeFailed",
    "ChannelUnbridged",    "PeerReplaced",   "ReplaceFailed",      "PlayFinished",
    "WsTeeStarted",        "WsTeeEnded",     "WsBridgeStarted",    "WsBridgeEnded",
};

ReadResult<ControlErrorCode> read_error_code(const Json& value) {
    auto index = record::read_variant(value, control_error_code_names());
    if (!index) return index.error();
    return static_cast<ControlErrorCode>(*index);
}

const std::array<Field<ReplyError>, 2> reply_error_fields{{
    {"code", Presence::Required,
     [](const Json& v, ReplyError& r) { return record::store(r.code, read_error_code(v)); }},
    {"message", Presence::Required,
     [](const Json& v, ReplyError& r) { return record::store(r.message, record::read_string(v)); }},
}};

const std::array<Field<ReplyFrame>, 5> reply_frame_fields{{
    {"id", Presence::Required,
     [](const Json& v, ReplyFrame& r) { return record::store(r.id, record::read_string(v)); }},
    {"type", Presence::Required,
     [](const Json& v, ReplyFrame& r) {
         return record::store(r.type, record::read_enum<FrameType>(v, frame_type_names));
     }},
    {"status", Presence::Required,
     [](const Json& v, ReplyFrame& r) {
         return record::store(r.status, record::read_enum<ReplyStatus>(v, reply_status_names));
     }},
    {"result", Presence::Optional,
     [](const Json& v, ReplyFrame& r) -> ReadResult<void> {
         r.result = record::read_optional_value(v);
         return {};
     }},
    {"error", Presence::Optional,
     [](const Json& v, ReplyFrame& r) {
         return record::store(r.error,
                              record::read_optional<ReplyError>(v, ReplyError::from_value));
     }},
}};

const std::array<Field<EventFrame>, 7> event_frame_fields{{
    {"type", Presence::Required,
     [](const Json& v, EventFrame& e) {
         return record::store(e.type, record::read_enum<FrameType>(v, frame_type_names));
     }},
    {"event", Presence::Required,
     [](const Json& v, EventFrame& e) { return record::store(e.event, record::read_string(v)); }},
    {"channel", Presence::Optional,
     [](const Json& v, EventFrame& e) {
         return record::store(e.channel, record::read_optional_string(v));
     }},
    {"app", Presence::Optional,
     [](const Json& v, EventFrame& e) {
         return record::store(e.app, record::read_optional_string(v));
     }},
    {"call_id", Presence::Optional,
     [](const Json& v, EventFrame& e) {
         return record::store(e.call_id, record::read_optional_string(v));
     }},
    {"sip_call_id", Presence::Optional,
     [](const Json& v, EventFrame& e) {
         return record::store(e.sip_call_id, record::read_optional_string(v));
     }},
    {"payload", Presence::Defaulted,
     [](const Json& v, EventFrame& e) -> ReadResult<void> {
         e.payload = v;
         return {};
     }},
}};

// Takes the free value of a frame out of it (the member `name` of an object, the element
// `index` of an array), leaving null, which every record reads as it reads the free value.
Json take_free_member(Json& frame, std::string_view name, std::size_t index) {
    Json taken;
    if (frame.is_object()) {
        if (auto member = frame.find(name); member != frame.end()) taken.swap(*member);
    } else if (frame.is_array() && index < frame.size()) {
        taken.swap(frame[index]);
    }
    return taken;
}

}  // namespace

std::string_view wire_name(FrameType type) {
    return frame_type_names.at(static_cast<std::size_t>(type));
}

std::string_view wire_name(ReplyStatus status) {
    return reply_status_names.at(static_cast<std::size_t>(status));
}

CommandFrame::CommandFrame(std::string id, std::optional<std::string> module, std::string_view verb,
                           Json target, Json args)
    : id(std::move(id)),
      module(std::move(module)),
      verb(verb),
      target(std::move(target)),
      args(std::move(args)) {}

ReadResult<std::string> CommandFrame::serialize() const {
    std::string out;
    out.reserve(128);
    out += "{\"id\":";
    if (auto written = append_json_string(out, id); !written) return written.error();
    out += ",\"type\":\"";
    out += wire_name(type);
    out += '"';
    if (module) {
        out += ",\"module\":";
        if (auto written = append_json_string(out, *module); !written) return written.error();
    }
    out += ",\"verb\":";
    if (auto written = append_json_string(out, verb); !written) return written.error();
    out += ",\"target\":";
    if (auto written = append_json_text(out, target); !written) return written.error();
    out += ",\"args\":";
    if (auto written = append_json_text(out, args); !written) return written.error();
    out += '}';
    return out;
}

ReadResult<ReplyError> ReplyError::from_value(const Json& value) {
    return record::read_record(value, "ReplyError", reply_error_fields);
}

ReadResult<ReplyFrame> ReplyFrame::from_value(const Json& value) {
    return record::read_record(value, "ReplyFrame", reply_frame_fields);
}

ReadResult<ReplyFrame> ReplyFrame::from_value(Json&& value) {
    Json result = take_free_member(value, "result", 3);
    auto reply = from_value(std::as_const(value));
    if (reply && !result.is_null()) reply->result = std::move(result);
    return reply;
}

Result<Json> ReplyFrame::into_result() && {
    if (status == ReplyStatus::Ok) return result ? std::move(*result) : Json();
    if (error) return ClientError::rejected(error->code, std::move(error->message));
    return ClientError::rejected(ControlErrorCode::ProtocolError,
                                 "error reply without an error body");
}

ReadResult<EventFrame> EventFrame::from_value(const Json& value) {
    return record::read_record(value, "EventFrame", event_frame_fields);
}

Json EventFrame::take_payload() {
    if (payload_text.empty()) return std::move(payload);
    // The one-pass reader has parsed this text already.
    auto parsed = parse_json_text(payload_text);
    payload_text.clear();
    return parsed ? std::move(*parsed) : Json();
}

ReadResult<EventFrame> EventFrame::from_value(Json&& value) {
    Json payload = take_free_member(value, "payload", 6);
    auto event = from_value(std::as_const(value));
    if (event) event->payload = std::move(payload);
    return event;
}

EventKind EventKind::from_str(std::string_view name) {
    for (std::size_t index = 0; index < event_kind_names.size(); ++index) {
        if (event_kind_names[index] == name) return EventKind(static_cast<Named>(index));
    }
    return EventKind(std::string(name));
}

std::string_view EventKind::name() const {
    if (named_) return event_kind_names.at(static_cast<std::size_t>(*named_));
    return other_name_;
}

}  // namespace korvel::control
