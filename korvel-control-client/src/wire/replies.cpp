/*
 * Reads the result bodies of hello and resync replies through the shared record reader, and offers
 * lenient lookups of string members in a raw reply result. Each from_value pairs a record name,
 * used in failure texts, with a field table. ResyncResult reads its channel list element by
 * element with ChannelSnapshot::from_value.
 */
#include "korvel/control/wire/replies.hpp"

#include <array>

#include "wire/record_reader.hpp"

namespace korvel::control {
namespace {

using record::Field;
using record::Presence;

// Every member is required, and protocol must also fit in a u32.
const std::array<Field<HelloResult>, 3> hello_result_fields{{
    {"app", Presence::Required,
     [](const Json& v, HelloResult& r) { return record::store(r.app, record::read_string(v)); }},
    {"protocol", Presence::Required,
     [](const Json& v, HelloResult& r) { return record::store(r.protocol, record::read_u32(v)); }},
    {"subprotocol", Presence::Required,
     [](const Json& v, HelloResult& r) {
         return record::store(r.subprotocol, record::read_string(v));
     }},
}};

// Only channel is required. The others are Defaulted, so an object may omit them and an array may
// stop after channel; omitted members keep their value-initialised defaults.
const std::array<Field<ChannelSnapshot>, 5> channel_snapshot_fields{{
    {"channel", Presence::Required,
     [](const Json& v, ChannelSnapshot& s) {
         return record::store(s.channel, record::read_string(v));
     }},
    {"call_id", Presence::Defaulted,
     [](const Json& v, ChannelSnapshot& s) {
         return record::store(s.call_id, record::read_string(v));
     }},
    {"sip_call_id", Presence::Defaulted,
     [](const Json& v, ChannelSnapshot& s) {
         return record::store(s.sip_call_id, record::read_string(v));
     }},
    {"state", Presence::Defaulted,
     [](const Json& v, ChannelSnapshot& s) {
         return record::store(s.state, record::read_string(v));
     }},
    {"vars", Presence::Defaulted,
     [](const Json& v, ChannelSnapshot& s) {
         return record::store(s.vars, record::read_string_map(v));
     }},
}};

// A missing channels member leaves an empty list, and the first bad snapshot fails the whole
// result.
const std::array<Field<ResyncResult>, 1> resync_result_fields{{
    {"channels", Presence::Defaulted,
     [](const Json& v, ResyncResult& r) {
         return record::store(
             r.channels, record::read_sequence<ChannelSnapshot>(v, ChannelSnapshot::from_value));
     }},
}};

}  // namespace

ReadResult<HelloResult> HelloResult::from_value(const Json& value) {
    return record::read_record(value, "HelloResult", hello_result_fields);
}

ReadResult<ChannelSnapshot> ChannelSnapshot::from_value(const Json& value) {
    return record::read_record(value, "ChannelSnapshot", channel_snapshot_fields);
}

// Writes all five members as an object, in the shape that from_value accepts.
Json ChannelSnapshot::to_value() const {
    return Json{
        {"channel", channel}, {"call_id", call_id}, {"sip_call_id", sip_call_id},
        {"state", state},     {"vars", Json(vars)},
    };
}

ReadResult<ResyncResult> ResyncResult::from_value(const Json& value) {
    return record::read_record(value, "ResyncResult", resync_result_fields);
}

// Returns nullopt alike for a non-object result, a missing member and a non-string member, without
// giving a failure text.
std::optional<std::string> reply_string_member(const Json& result, std::string_view name) {
    if (!result.is_object()) return std::nullopt;
    auto member = result.find(name);
    if (member == result.end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

std::optional<std::string> reply_string_value(const Json& result) {
    return reply_string_member(result, "value");
}

}  // namespace korvel::control
