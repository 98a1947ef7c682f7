// The one-pass reader of common frames against the general way (the JSON tree, then the
// frame's record): for every text it reads, it must give the very frame the general way
// gives, and it must leave to the general way every text it cannot read exactly so.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/control/wire/json.hpp"
#include "korvel/control/wire/protocol.hpp"
#include "wire/frame_reader.hpp"

namespace korvel::control {
namespace {

CommonFrame read_the_general_way(std::string_view text) {
    auto parsed = parse_json_text(text);
    if (!parsed || !parsed->is_object()) return {};
    auto type = parsed->find("type");
    if (type == parsed->end() || !type->is_string()) return {};
    if (*type == "reply") {
        auto reply = ReplyFrame::from_value(std::move(*parsed));
        if (reply) return std::move(*reply);
    } else if (*type == "event") {
        auto event = EventFrame::from_value(std::move(*parsed));
        if (event) return std::move(*event);
    }
    return {};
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

void expect_same_frame(const CommonFrame& fast, const CommonFrame& general) {
    ASSERT_EQ(fast.index(), general.index());
    if (const auto* event = std::get_if<EventFrame>(&fast)) {
        const auto& other = std::get<EventFrame>(general);
        EXPECT_EQ(event->type, other.type);
        EXPECT_EQ(event->event, other.event);
        EXPECT_EQ(event->channel, other.channel);
        EXPECT_EQ(event->app, other.app);
        EXPECT_EQ(event->call_id, other.call_id);
        EXPECT_EQ(event->sip_call_id, other.sip_call_id);
        // An object or array payload is kept as its text, which must give the same value.
        const bool container = other.payload.is_object() || other.payload.is_array();
        EXPECT_EQ(!event->payload_text.empty(), container);
        expect_same_value(EventFrame(*event).take_payload(), other.payload);
    } else if (const auto* reply = std::get_if<ReplyFrame>(&fast)) {
        const auto& other = std::get<ReplyFrame>(general);
        EXPECT_EQ(reply->id, other.id);
        EXPECT_EQ(reply->type, other.type);
        EXPECT_EQ(reply->status, other.status);
        ASSERT_EQ(reply->result.has_value(), other.result.has_value());
        if (reply->result) expect_same_value(*reply->result, *other.result);
        EXPECT_FALSE(reply->error);
    }
}

std::string nested_arrays(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

struct Case {
    std::string text;
    // Read in one pass; otherwise left to the general way.
    bool common;
};

TEST(FrameReaderTest, ReadsTheCommonFramesAsTheGeneralWayDoesAndLeavesItTheRest) {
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
        {R"({"type":"event","event":"X","payload":[1,-2,3.5,true,false,null,{},[]]})", true},
        {R"({"type":"event","event":"X","payload":{"b":{"c":{"d":[{"e":1}]}},"a":2}})", true},
        {R"({"type":"event","event":"X","payload":{"k":1,"k":2,"in":{"j":1,"j":3}}})", true},
        {R"({"type":"event","event":"X","payload":{"big":123456789012345678901234567890,)"
         R"("u":18446744073709551615,"n":-9223372036854775808,"f":0.1,"z":-0.0}})",
         true},
        {R"({"type":"event","event":"caf\u00e9","payload":{"t":"\ud83d\ude00 \u2603 \"q\" \\"}})",
         true},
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
        const auto fast = read_common_frame(c.text);
        EXPECT_EQ(!std::holds_alternative<std::monostate>(fast), c.common);
        if (c.common) expect_same_frame(fast, read_the_general_way(c.text));
    }
}

}  // namespace
}  // namespace korvel::control
