// The frame reader against the general way spelled out here (the JSON tree, the frame's type,
// then the frame's record): for every text it must give the very frame, or the very refusal.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/control/wire/json.hpp"
#include "korvel/control/wire/protocol.hpp"
#include "wire/frame_reader.hpp"

namespace korvel::control {
namespace {

InboundFrame read_the_general_way(std::string_view text) {
    auto parsed = parse_json_text(text);
    if (!parsed) return MalformedFrame{parsed.error().text};
    if (!parsed->is_object()) return UnknownFrame{};
    auto type = parsed->find("type");
    if (type == parsed->end() || !type->is_string()) return UnknownFrame{};
    if (*type == "reply") {
        auto reply = ReplyFrame::from_value(std::move(*parsed));
        if (!reply) return UnreadableFrame{FrameType::Reply, reply.error().text};
        return std::move(*reply);
    }
    if (*type == "event") {
        auto event = EventFrame::from_value(std::move(*parsed));
        if (!event) return UnreadableFrame{FrameType::Event, event.error().text};
        return std::move(*event);
    }
    return UnknownFrame{type->get<std::string>()};
}

std::string text_of(const Json& value) {
    std::string text;
    EXPECT_TRUE(append_json_text(text, value));
    return text;
}

// Equal values, and the same objects noted as holding a name twice.
void expect_same_value(const Json& read, const Json& general) {
    EXPECT_EQ(read, general);
    EXPECT_EQ(text_of(read), text_of(general));
    if (read.type() != general.type()) return;
    if (read.is_object()) {
        EXPECT_EQ(read.get_ref<const Json::object_t&>().repeated_name,
                  general.get_ref<const Json::object_t&>().repeated_name);
        for (const auto& [name, member] : read.items()) {
            if (general.contains(name)) expect_same_value(member, general.at(name));
        }
    } else if (read.is_array() && read.size() == general.size()) {
        for (std::size_t index = 0; index < read.size(); ++index)
            expect_same_value(read[index], general[index]);
    }
}

void expect_same_frame(const InboundFrame& read, const InboundFrame& general) {
    if (const auto* event = std::get_if<EventFrame>(&read)) {
        ASSERT_TRUE(std::holds_alternative<EventFrame>(general));
        const auto& other = std::get<EventFrame>(general);
        EXPECT_EQ(event->type, other.type);
        EXPECT_EQ(event->event, other.event);
        EXPECT_EQ(event->channel, other.channel);
        EXPECT_EQ(event->app, other.app);
        EXPECT_EQ(event->call_id, other.call_id);
        EXPECT_EQ(event->sip_call_id, other.sip_call_id);
        expect_same_value(event->payload, other.payload);
    } else if (const auto* reply = std::get_if<ReplyFrame>(&read)) {
        ASSERT_TRUE(std::holds_alternative<ReplyFrame>(general));
        const auto& other = std::get<ReplyFrame>(general);
        EXPECT_EQ(reply->id, other.id);
        EXPECT_EQ(reply->type, other.type);
        EXPECT_EQ(reply->status, other.status);
        ASSERT_EQ(reply->result.has_value(), other.result.has_value());
        if (reply->result) expect_same_value(*reply->result, *other.result);
        ASSERT_EQ(reply->error.has_value(), other.error.has_value());
        if (reply->error) {
            EXPECT_EQ(reply->error->code, other.error->code);
            EXPECT_EQ(reply->error->message, other.error->message);
        }
    }
}

// The same refusal, with the same text.
void expect_same_refusal(const InboundFrame& read, const InboundFrame& general) {
    ASSERT_EQ(read.index(), general.index());
    if (const auto* malformed = std::get_if<MalformedFrame>(&read)) {
        EXPECT_EQ(malformed->error, std::get<MalformedFrame>(general).error);
    } else if (const auto* unreadable = std::get_if<UnreadableFrame>(&read)) {
        EXPECT_EQ(unreadable->type, std::get<UnreadableFrame>(general).type);
        EXPECT_EQ(unreadable->error, std::get<UnreadableFrame>(general).error);
    } else if (const auto* unknown = std::get_if<UnknownFrame>(&read)) {
        EXPECT_EQ(unknown->type, std::get<UnknownFrame>(general).type);
    }
}

std::string nested_arrays(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

TEST(FrameReaderTest, ReadsEveryTextAsTheGeneralWayDoes) {
    const std::string long_digits(400, '7');
    const std::vector<std::string> texts = {
        // Events.
        R"({"type":"event","event":"StasisEnd"})",
        R"({"sip_call_id":"s@h","payload":{"args":["a"]},"app":"ivr","call_id":"c-1",)"
        R"("channel":"ch-1","event":"StasisStart","type":"event"})",
        R"({"type":"event","event":"X","channel":null,"app":null,"call_id":null,)"
        R"("sip_call_id":null,"payload":null})",
        R"({"type":"event","event":"X","payload":"text"})",
        R"({"type":"event","event":"X","payload":[1,-2,true,false,null,{},[]]})",
        R"({"type":"event","event":"X","payload":{"b":{"c":{"d":[{"e":1}]}},"a":2}})",
        R"({"type":"event","event":"X","payload":{"k":1,"k":2,"in":{"j":1,"j":3}}})",
        R"({"type":"event","event":"X","payload":{"big":123456789012345678901234567890,)"
        R"("u":18446744073709551615,"n":-9223372036854775808,"f":0.1,"z":-0.0}})",
        R"({"type":"event","event":"caf\u00e9","payload":{"t":"\ud83d\ude00 \u2603 \"q\" \\"}})",
        R"({"type":"event","event":"X","payload":[1,-2,3.5,true,false,null,{},[]]})",
        R"({"id":"c-6","type":"reply","status":"ok","result":{"ratio":0.25}})",
        R"({"type":"event","event":"X","payload":)" + nested_arrays(127) + "}",
        " \n{\"type\" : \"event\" ,\"event\":\"X\"}\t",
        R"({"type":"event","payload" : { "a" : [ 1 , 2 ] , "n" : 12 } ,"event":"X"})",
        R"({"type":"event","event":"X","payload":{"n":12}})",
        R"({"type":"event","event":"X","payload":[12],"channel":"ch-1"})",
        R"({"type":"event","event":"X","payload":{}})",
        // Replies.
        R"({"id":"c-1","type":"reply","status":"ok"})",
        R"({"status":"ok","result":{"channels":[]},"type":"reply","id":"c-2"})",
        R"({"id":"c-3","type":"reply","status":"ok","result":null})",
        R"({"id":"c-4","type":"reply","status":"error"})",
        R"({"id":"c-5","type":"reply","status":"ok","result":7})",
        // At the edges, and refused.
        R"({"type":"event","event":"X","payload":)" + nested_arrays(128) + "}",
        R"({"type":"event","event":"X","payload":)" + long_digits + "}",
        R"({"type":"event","event":"X","payload":{"n":)" + long_digits + "}}",
        R"({"type":"event","event":"X","payload":{"a":[)" + nested_arrays(127) + "]}}",
        R"({"type":"event","event":"X","type":"event"})",
        R"({"type":"event","event":"X","event":"Y"})",
        R"({"type":"event","event":"X","extra":1})",
        R"({"type":"event","event":"X","id":"c-1"})",
        R"({"type":{"event":null},"event":"X"})",
        R"({"type":"event"})",
        R"({"type":"event","event":null})",
        R"({"type":"event","event":"X","channel":5})",
        R"({"type":"event","event":"X","channel":{}})",
        R"({"type":"command","event":"X"})",
        R"({"event":"X"})",
        R"(["event","X"])",
        R"("event")",
        R"({"type":"event","event":"X")",
        R"({"type":"event","event":"X"} x)",
        R"({"id":"c-1","type":"reply","status":"error","error":{"code":"not_found",)"
        R"("message":"gone"}})",
        R"({"id":"c-1","type":"reply","status":"maybe"})",
        R"({"id":"c-1","type":"reply"})",
        R"({"id":1,"type":"reply","status":"ok"})",
        R"({"id":"c-1","type":"reply","status":"ok","payload":{}})",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const auto general = read_the_general_way(text);
        const auto read = read_inbound_frame(text);
        expect_same_frame(read, general);
        expect_same_refusal(read, general);
    }
}

}  // namespace
}  // namespace korvel::control
