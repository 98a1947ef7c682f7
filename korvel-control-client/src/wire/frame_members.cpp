/*
 * Looks up frame members by name, routes each member's value into the matching field of an event
 * or reply being built, and reads whole frames from a JSON value as records. read_frame_parts
 * reads every member through read_member according to the member's form. The rvalue overload first
 * moves the record's free value (a reply's result or an event's payload) out of the JSON so that
 * it is not copied, reads the rest, then stores the free value last. FrameParts holds both an
 * event and a reply until the frame's type picks which one take_event or take_reply hands out.
 */
#include "wire/frame_members.hpp"

#include <utility>

namespace korvel::control::wire_detail {
namespace {

// The record's one free value: where it sits in an object and in an array.
struct FreeValuePlace {
    FrameMember member;
    std::size_t index;
};

// Scans the record's members for the FreeValue form. Each record built from frame_members has one
// (result for a reply, payload for an event), and the loop relies on finding it to stop.
FreeValuePlace free_value_of(const FrameRecord& record) {
    std::size_t index = 0;
    while (spec_of(record.members[index]).form != MemberForm::FreeValue) ++index;
    return {record.members[index], index};
}

// Takes the free value out of a frame, leaving null, which every record reads as it reads
// the free value.
Json take_free_value(Json& frame, const FreeValuePlace& place) {
    Json taken;
    if (frame.is_object()) {
        if (auto member = frame.find(spec_of(place.member).name); member != frame.end())
            taken.swap(*member);
    } else if (frame.is_array() && place.index < frame.size()) {
        taken.swap(frame[place.index]);
    }
    return taken;
}

}  // namespace

std::optional<FrameMember> frame_member_named(std::string_view name) {
    for (std::size_t index = 0; index < frame_members.size(); ++index) {
        if (frame_members[index].name == name) return static_cast<FrameMember>(index);
    }
    return std::nullopt;
}

// Id is the reply's only Text member; any other member given here is taken as the event's name.
std::string& FrameParts::text(FrameMember member) {
    return member == FrameMember::Id ? reply.id : event.event;
}

// Members other than channel, app and call_id land on sip_call_id, the remaining OptionalText
// member.
std::optional<std::string>& FrameParts::optional_text(FrameMember member) {
    switch (member) {
        case FrameMember::Channel:
            return event.channel;
        case FrameMember::App:
            return event.app;
        case FrameMember::CallId:
            return event.call_id;
        default:
            return event.sip_call_id;
    }
}

ReadResult<void> FrameParts::set_free_value(FrameMember member, Json&& value) {
    if (member == FrameMember::Payload) {
        std::string text;
        // A payload is stored as its serialized text; if serializing fails, the failure is
        // returned and nothing is stored.
        if (auto written = append_json_text(text, value); !written) return written.error();
        event.payload = std::move(text);
    } else if (!value.is_null()) {
        reply.result = std::move(value);
    }
    return {};
}

EventFrame FrameParts::take_event() && {
    // The type read from the frame is written into the frame handed out; the parts are left
    // moved-from.
    event.type = type;
    return std::move(event);
}

ReplyFrame FrameParts::take_reply() && {
    reply.type = type;
    return std::move(reply);
}

ReadResult<void> read_member(FrameMember member, const Json& value, FrameParts& parts) {
    // Dispatches on the member's form to the matching record reader and the part it fills.
    switch (spec_of(member).form) {
        case MemberForm::FrameType:
            return record::store(parts.type, record::read_enum<FrameType>(value, frame_type_names));
        case MemberForm::Text:
            return record::store(parts.text(member), record::read_string(value));
        case MemberForm::OptionalText:
            return record::store(parts.optional_text(member), record::read_optional_string(value));
        case MemberForm::Status:
            return record::store(parts.reply.status,
                                 record::read_enum<ReplyStatus>(value, reply_status_names));
        case MemberForm::FreeValue:
            return parts.set_free_value(member, Json(value));
        case MemberForm::ErrorBody:
            return record::store(parts.reply.error,
                                 record::read_optional<ReplyError>(value, ReplyError::from_value));
    }
    return {};
}

ReadResult<FrameParts> read_frame_parts(const Json& value, const FrameRecord& record) {
    FrameParts parts;
    auto read = record::read_fields(value, record.name, record.specs(),
                                    [&](std::size_t index, const Json& member) {
                                        // read_fields calls back with the member's position in the
                                        // record, which members maps back to its FrameMember.
                                        return read_member(record.members[index], member, parts);
                                    });
    if (!read) return read.error();
    return parts;
}

ReadResult<FrameParts> read_frame_parts(Json&& value, const FrameRecord& record) {
    const auto place = free_value_of(record);
    Json free_value = take_free_value(value, place);
    // The free value has been swapped out, so this read meets null in its place and still checks
    // every other member.
    auto parts = read_frame_parts(std::as_const(value), record);
    if (!parts) return parts;
    // The taken value is stored only after the rest has read without failure.
    if (auto set = parts->set_free_value(place.member, std::move(free_value)); !set)
        return set.error();
    return parts;
}

}  // namespace korvel::control::wire_detail
