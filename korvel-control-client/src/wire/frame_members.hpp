#pragma once
// The members of the reply and event frames, declared once: their names, which frames have
// them and how each is read. The quick walk over a frame's text and the record read from its
// JSON value both take the members from here and store them here, so that they give the same
// frame for every text they both read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvel/control/wire/protocol.hpp"
#include "wire/record_reader.hpp"

namespace korvel::control::wire_detail {

inline constexpr std::array<std::string_view, 3> frame_type_names{"command", "reply", "event"};
inline constexpr std::array<std::string_view, 2> reply_status_names{"ok", "error"};

// In the order of frame_members.
enum class FrameMember : std::uint8_t {
    Id,
    Type,
    Event,
    Channel,
    App,
    CallId,
    SipCallId,
    Status,
    Result,
    Error,
    Payload,
};

enum class MemberForm : std::uint8_t {
    FrameType,     // one of frame_type_names
    Text,          // a string
    OptionalText,  // a string, or null for none
    Status,        // one of reply_status_names
    FreeValue,     // any value, taken as it is
    ErrorBody,     // a ReplyError record, or null for none
};

inline constexpr unsigned event_frame = 1;
inline constexpr unsigned reply_frame = 2;

struct FrameMemberSpec {
    std::string_view name;
    unsigned frames;
    record::Presence presence;
    MemberForm form;
};

// Each frame's record takes its members in this order (its array form, its missing members).
inline constexpr std::array<FrameMemberSpec, 11> frame_members{{
    {"id", reply_frame, record::Presence::Required, MemberForm::Text},
    {"type", event_frame | reply_frame, record::Presence::Required, MemberForm::FrameType},
    {"event", event_frame, record::Presence::Required, MemberForm::Text},
    {"channel", event_frame, record::Presence::Optional, MemberForm::OptionalText},
    {"app", event_frame, record::Presence::Optional, MemberForm::OptionalText},
    {"call_id", event_frame, record::Presence::Optional, MemberForm::OptionalText},
    {"sip_call_id", event_frame, record::Presence::Optional, MemberForm::OptionalText},
    {"status", reply_frame, record::Presence::Required, MemberForm::Status},
    {"result", reply_frame, record::Presence::Optional, MemberForm::FreeValue},
    {"error", reply_frame, record::Presence::Optional, MemberForm::ErrorBody},
    {"payload", event_frame, record::Presence::Defaulted, MemberForm::FreeValue},
}};

constexpr const FrameMemberSpec& spec_of(FrameMember member) {
    return frame_members[static_cast<std::size_t>(member)];
}

constexpr unsigned bit(FrameMember member) {
    return 1u << static_cast<unsigned>(member);
}

// One frame's members, in its record's order.
struct FrameRecord {
    std::string_view name;
    std::array<record::FieldSpec, frame_members.size()> fields{};
    std::array<FrameMember, frame_members.size()> members{};
    std::size_t count = 0;
    unsigned all = 0;
    unsigned required = 0;

    std::span<const record::FieldSpec> specs() const { return {fields.data(), count}; }
};

constexpr FrameRecord record_of(unsigned frame, std::string_view name) {
    FrameRecord record{name};
    for (std::size_t index = 0; index < frame_members.size(); ++index) {
        const auto& spec = frame_members[index];
        if ((spec.frames & frame) == 0) continue;
        const auto member = static_cast<FrameMember>(index);
        record.fields[record.count] = record::FieldSpec{spec.name, spec.presence};
        record.members[record.count++] = member;
        record.all |= bit(member);
        if (spec.presence == record::Presence::Required) record.required |= bit(member);
    }
    return record;
}

inline constexpr FrameRecord event_record = record_of(event_frame, "EventFrame");
inline constexpr FrameRecord reply_record = record_of(reply_frame, "ReplyFrame");

std::optional<FrameMember> frame_member_named(std::string_view name);

// A frame as its members are read, whichever frame it turns out to be.
struct FrameParts {
    FrameType type{};
    EventFrame event{};
    ReplyFrame reply{};

    // The member must be of the form Text.
    std::string& text(FrameMember member);
    // The member must be of the form OptionalText.
    std::optional<std::string>& optional_text(FrameMember member);
    // The member must be of the form FreeValue; a reply's null result is no result. An
    // event's payload is kept as its text, which fails for text that is not UTF-8.
    ReadResult<void> set_free_value(FrameMember member, Json&& value);

    EventFrame take_event() &&;
    ReplyFrame take_reply() &&;
};

// The record read of one member's value, with the record's failure texts.
ReadResult<void> read_member(FrameMember member, const Json& value, FrameParts& parts);

// The frame `record` from `value`, as a record; the second takes the free value over instead
// of copying it.
ReadResult<FrameParts> read_frame_parts(const Json& value, const FrameRecord& record);
ReadResult<FrameParts> read_frame_parts(Json&& value, const FrameRecord& record);

}  // namespace korvel::control::wire_detail
