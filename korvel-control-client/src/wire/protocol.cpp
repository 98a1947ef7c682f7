/*
 * Names and builds the control protocol's wire frames. Fixed name tables map enum values to their
 * wire text and back, a command frame is written out as JSON text member by member, and a reply
 * frame becomes a result or a rejection. Reply error bodies and error codes are read through the
 * shared record reader, so their failure texts match those of other records. Table order matters:
 * an enum value's number is its index into its name table.
 */
#include "korvel/control/wire/protocol.hpp"

#include <array>
#include <utility>

#include "wire/frame_members.hpp"
#include "wire/record_reader.hpp"

namespace korvel::control {
namespace {

using record::Field;
using record::Presence;
using wire_detail::frame_type_names;
using wire_detail::reply_status_names;

// Built once, on first use, from wire_name of each code in numeric order, so a name's index equals
// the code's value; read_error_code depends on that match.
const std::array<std::string_view, control_error_code_count>& control_error_code_names() {
    static const auto names = [] {
        std::array<std::string_view, control_error_code_count> list{};
        for (std::size_t index = 0; index < list.size(); ++index)
            list[index] = wire_name(static_cast<ControlErrorCode>(index));
        return list;
    }();
    return names;
}

// Order must follow EventKind::Named, since from_str and name() convert between the two by index.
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

// Both members are required, so a body lacking either fails with a missing field text.
const std::array<Field<ReplyError>, 2> reply_error_fields{{
    {"code", Presence::Required,
     [](const Json& v, ReplyError& r) { return record::store(r.code, read_error_code(v)); }},
    {"message", Presence::Required,
     [](const Json& v, ReplyError& r) { return record::store(r.message, record::read_string(v)); }},
}};

}  // namespace

std::string_view wire_name(FrameType type) {
    // at() throws std::out_of_range for a value beyond the table rather than reading past it.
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

// Members come out in a fixed order: id, type, module only when set, verb, target, args. Any
// failing append returns its error at once and the partial text is dropped. The type name goes in
// between quotes without escaping.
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

// Consumes the frame. An Ok reply with no result yields a null Json. Any other status is rejected
// with the error body's code and message, or as a ProtocolError when there is no body.
Result<Json> ReplyFrame::into_result() && {
    if (status == ReplyStatus::Ok) return result ? std::move(*result) : Json();
    if (error) return ClientError::rejected(error->code, std::move(error->message));
    return ClientError::rejected(ControlErrorCode::ProtocolError,
                                 "error reply without an error body");
}

// Matches the known names one by one. An unmatched name is kept as text, so "Foo" reads back
// through name() as "Foo".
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
