// The frame reader against the general way (the JSON tree, then the frame's record): for
// every text it must give the very frame, or the very refusal, the general way gives; its
// quick path must read the common frames so and leave every other text to the general way.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/control/wire/json.hpp"
#include "korvel/control/wire/protocol.hpp"
#include "wire/common_frame_reader.hpp"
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
void expect_same_value(const Json& fast, const Json& general) {
    EXPECT_EQ(fast, general);
    EXPECT_EQ(text_of(fast), text_of(general));
    if (fast.type() != general.type()) return;
    if (fast.is_object()) {
        EXPECT_EQ(fast.get_ref<const Json::object_t&>().repeated_name,
                  general.get_ref<const Json::object_t&>().repeated_name);
        for (const auto& [name, member] : fast.items()) {
            if (general.contains(name)) expect_same_value(member, general.at(name));
        }
    } else if (fast.is_array() && fast.size() == general.size()) {
        for (std::size_t index = 0; index < fast.size(); ++index)
            expect_same_value(fast[index], general[index]);
    }
}

template <class Frame>
void expect_same_frame(const Frame& fast, const InboundFrame& general) {
    if (const auto* event = std::get_if<EventFrame>(&fast)) {
        ASSERT_TRUE(std::holds_alternative<EventFrame>(general));
        const auto& other = std::get<EventFrame>(general);
        EXPECT_EQ(event->type, other.type);
        EXPECT_EQ(event->event, other.event);
        EXPECT_EQ(event->channel, other.channel);
        EXPECT_EQ(event->app, other.app);
        EXPECT_EQ(event->call_id, other.call_id);
        EXPECT_EQ(event->sip_call_id, other.sip_call_id);
        expect_same_value(EventFrame(*event).take_payload(), other.payload);
    } else if (const auto* reply = std::get_if<ReplyFrame>(&fast)) {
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

struct Case {
    std::string text;
    // Read on the quick path; otherwise left to the general way.
    bool common;
};

TEST(FrameReaderTest, ReadsEveryTextAsTheGeneralWayDoesAndTheCommonFramesOnTheQuickPath) {
    const std::string long_digits(400, '7');
    const std::vector<Case> cases = {
        // Events.
        {R"({"type":"event","event":"StasisEnd"})", true},
        {R"({"sip_call_id":"s@h","payload":{"args":["a"]},"app":"ivr","call_id":"c-1",)"
         R"("channel":"ch-1","event":"StasisStart","type":"event"})",
         true},
        {R"({"type":"event","event":"X","channel":null,"app":null,"call_id":null,)"
         R"("sip_call_id":null,"payload":null})",
         true},
        {R"({"type":"event","event":"X","payload":"text"})", true},
        {R"({"type":"event","event":"X","payload":[1,-2,true,false,null,{},[]]})", true},
        {R"({"type":"event","event":"X","payload":{"b":{"c":{"d":[{"e":1}]}},"a":2}})", true},
        {R"({"type":"event","event":"X","payload":{"k":1,"k":2,"in":{"j":1,"j":3}}})", true},
        {R"({"type":"event","event":"X","payload":{"big":123456789012345678901234567890,)"
         R"("u":18446744073709551615,"n":-9223372036854775808,"f":0.1,"z":-0.0}})",
         false},
        {R"({"type":"event","event":"caf\u00e9","payload":{"t":"\ud83d\ude00 \u2603 \"q\" \\"}})",
         false},
        {R"({"type":"event","event":"X","payload":[1,-2,3.5,true,false,null,{},[]]})", false},
        {R"({"id":"c-6","type":"reply","status":"ok","result":{"ratio":0.25}})", false},
        {R"({"type":"event","event":"X","payload":)" + nested_arrays(127) + "}", true},
        {" \n{\"type\" : \"event\" ,\"event\":\"X\"}\t", true},
        {R"({"type":"event","payload" : { "a" : [ 1 , 2 ] , "n" : 12 } ,"event":"X"})", true},
        {R"({"type":"event","event":"X","payload":{"n":12}})", true},
        {R"({"type":"event","event":"X","payload":[12],"channel":"ch-1"})", true},
        {R"({"type":"event","event":"X","payload":{}})", true},
        // Replies.
        {R"({"id":"c-1","type":"reply","status":"ok"})", true},
        {R"({"status":"ok","result":{"channels":[]},"type":"reply","id":"c-2"})", true},
        {R"({"id":"c-3","type":"reply","status":"ok","result":null})", true},
        {R"({"id":"c-4","type":"reply","status":"error"})", true},
        {R"({"id":"c-5","type":"reply","status":"ok","result":7})", true},
        // Left to the general way.
        {R"({"type":"event","event":"X","payload":)" + nested_arrays(128) + "}", false},
        {R"({"type":"event","event":"X","payload":)" + long_digits + "}", false},
        {R"({"type":"event","event":"X","payload":{"n":)" + long_digits + "}}", false},
        {R"({"type":"event","event":"X","payload":{"a":[)" + nested_arrays(127) + "]}}", false},
        {R"({"type":"event","event":"X","type":"event"})", false},
        {R"({"type":"event","event":"X","event":"Y"})", false},
        {R"({"type":"event","event":"X","extra":1})", false},
        {R"({"type":"event","event":"X","id":"c-1"})", false},
        {R"({"type":{"event":null},"event":"X"})", false},
        {R"({"type":"event"})", false},
        {R"({"type":"event","event":null})", false},
        {R"({"type":"event","event":"X","channel":5})", false},
        {R"({"type":"event","event":"X","channel":{}})", false},
        {R"({"type":"command","event":"X"})", false},
        {R"({"event":"X"})", false},
        {R"(["event","X"])", false},
        {R"("event")", false},
        {R"({"type":"event","event":"X")", false},
        {R"({"type":"event","event":"X"} x)", false},
        {R"({"id":"c-1","type":"reply","status":"error","error":{"code":"not_found",)"
         R"("message":"gone"}})",
         false},
        {R"({"id":"c-1","type":"reply","status":"maybe"})", false},
        {R"({"id":"c-1","type":"reply"})", false},
        {R"({"id":1,"type":"reply","status":"ok"})", false},
        {R"({"id":"c-1","type":"reply","status":"ok","payload":{}})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto general = read_the_general_way(c.text);
        const auto read = read_inbound_frame(c.text);
        expect_same_frame(read, general);
        expect_same_refusal(read, general);
        const auto fast = read_common_frame(c.text);
        EXPECT_EQ(!std::holds_alternative<std::monostate>(fast), c.common);
        if (!c.common) continue;
        expect_same_frame(fast, general);
        // The quick path keeps an object or array payload as its text.
        const auto* event = std::get_if<EventFrame>(&fast);
        const auto* general_event = std::get_if<EventFrame>(&general);
        if (event == nullptr || general_event == nullptr) continue;
        const auto& payload = general_event->payload;
        EXPECT_EQ(!event->payload_text.empty(), payload.is_object() || payload.is_array());
    }
}

}  // namespace
}  // namespace korvel::control
