/*
 * Tests the reply result records `HelloResult`, `ChannelSnapshot` and `ResyncResult`. Each reads
 * from either a keyed object or a positional array through `from_value`, with error texts in the
 * record reader's wording. `ChannelSnapshot::to_value` writes every member with sorted keys and
 * reads back equal. The last test reads whole reply frames through `parse_json_text` and
 * `ReplyFrame`, then passes the extracted `result` to the record readers. There, a key repeated in
 * a record fails, while a key repeated in the `vars` map keeps its last value.
 */
#include "korvel/control/wire/replies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::control {
namespace {

Json parse(std::string_view text) {
    return Json::parse(text);
}

struct ReadCase {
    std::string_view text;
    std::string_view error;  // empty: the text reads
};

// The members in array order are app, protocol and subprotocol. An unknown key such as `extra` is
// ignored in object form, whatever it holds.
TEST(HelloResultRead, ObjectOrThreeElementArray) {
    const HelloResult expected{"a", 1, "s"};
    for (std::string_view text :
         {R"({"app":"a","protocol":1,"subprotocol":"s","extra":[1]})",
          R"({"subprotocol":"s","protocol":1,"app":"a"})", R"(["a",1,"s"])"}) {
        SCOPED_TRACE(text);
        auto hello = HelloResult::from_value(parse(text));
        ASSERT_TRUE(hello.has_value()) << hello.error().text;
        EXPECT_EQ(*hello, expected);
    }
    // 4294967295 is the largest protocol number a u32 holds.
    auto widest = HelloResult::from_value(parse(R"(["a",4294967295,"s"])"));
    ASSERT_TRUE(widest.has_value()) << widest.error().text;
    EXPECT_EQ(widest->protocol, 4294967295U);
}

TEST(HelloResultRead, RefusedForms) {
    // All three members are required: two elements are too few, four too many, and `subprotocol`
    // cannot be left out. A bare string or null is refused as a whole.
    const std::vector<ReadCase> cases{
        {R"(["a",1])", "invalid length 2, expected struct HelloResult with 3 elements"},
        {R"(["a",1,"s",0])", "invalid length 4, expected fewer elements in array"},
        {R"({"app":"a","protocol":-1,"subprotocol":"s"})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"app":"a","protocol":4294967296,"subprotocol":"s"})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"app":"a","protocol":1.0,"subprotocol":"s"})",
         "invalid type: floating point `1.0`, expected u32"},
        {R"({"app":"a","protocol":"1","subprotocol":"s"})",
         "invalid type: string \"1\", expected u32"},
        {R"({"app":"a","protocol":1})", "missing field `subprotocol`"},
        {R"({"app":null,"protocol":1,"subprotocol":"s"})", "invalid type: null, expected a string"},
        {R"(null)", "invalid type: null, expected struct HelloResult"},
        {R"("korvel-control.v1")",
         "invalid type: string \"korvel-control.v1\", expected struct HelloResult"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto hello = HelloResult::from_value(parse(c.text));
        ASSERT_FALSE(hello.has_value());
        EXPECT_EQ(hello.error().text, c.error);
    }
}

// Only `channel` is required. The other four members default to empty, so `["c1"]` and the
// four-element array both read as the bare snapshot.
TEST(ChannelSnapshotRead, MissingMembersAreEmpty) {
    const ChannelSnapshot bare{"c1", "", "", "", {}};
    for (std::string_view text : {R"({"channel":"c1"})", R"(["c1"])",
                                  R"({"channel":"c1","x":null})", R"(["c1","","",""])"}) {
        SCOPED_TRACE(text);
        auto snapshot = ChannelSnapshot::from_value(parse(text));
        ASSERT_TRUE(snapshot.has_value()) << snapshot.error().text;
        EXPECT_EQ(*snapshot, bare);
    }

    auto full = ChannelSnapshot::from_value(parse(
        R"({"vars":{"b":"2","a":"1"},"state":"up","sip_call_id":"s@h","call_id":"k","channel":"c1"})"));
    ASSERT_TRUE(full.has_value()) << full.error().text;
    EXPECT_EQ(*full, (ChannelSnapshot{"c1", "k", "s@h", "up", {{"a", "1"}, {"b", "2"}}}));
}

TEST(ChannelSnapshotRead, RefusedForms) {
    // A defaulted member still refuses null: `call_id` wants a string and `vars` wants a map. Six
    // array elements exceed the five members.
    const std::vector<ReadCase> cases{
        {R"({"channel":"c1","call_id":null})", "invalid type: null, expected a string"},
        {R"({"channel":"c1","vars":{"k":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"channel":"c1","vars":null})", "invalid type: null, expected a map"},
        {R"({"call_id":"k"})", "missing field `channel`"},
        {R"([])", "invalid length 0, expected struct ChannelSnapshot with 5 elements"},
        {R"(["c1","","","",{},1])", "invalid length 6, expected fewer elements in array"},
        {R"(5)", "invalid type: integer `5`, expected struct ChannelSnapshot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto snapshot = ChannelSnapshot::from_value(parse(c.text));
        ASSERT_FALSE(snapshot.has_value());
        EXPECT_EQ(snapshot.error().text, c.error);
    }
}

TEST(ChannelSnapshotToValue, WritesAllMembersSorted) {
    // With only `channel` set, the other four members are still written, as empty strings and an
    // empty map.
    ChannelSnapshot bare;
    bare.channel = "c1";
    EXPECT_EQ(bare.to_value().dump(),
              R"({"call_id":"","channel":"c1","sip_call_id":"","state":"","vars":{}})");
    // `vars` is built b first, yet is written a first, and the outer keys are written in
    // alphabetical order too.
    const ChannelSnapshot full{"c1", "k", "s@h", "up", {{"b", "2"}, {"a", "1"}}};
    EXPECT_EQ(
        full.to_value().dump(),
        R"({"call_id":"k","channel":"c1","sip_call_id":"s@h","state":"up","vars":{"a":"1","b":"2"}})");
    // What is written reads back as the same snapshot.
    EXPECT_EQ(ChannelSnapshot::from_value(full.to_value()).value(), full);
}

// The only member is `channels`, a defaulted sequence, so `{}` and `[]` both give no channels.
// Each element is a snapshot in either form: `["c2","k"]` is an array-form snapshot. `[[["c3"]]]`
// is the array form of the result, holding a sequence, holding one array-form snapshot.
TEST(ResyncResultRead, ChannelsInObjectOrArrayForm) {
    struct Case {
        std::string_view text;
        std::vector<std::string> channels;
    };
    const std::vector<Case> cases{
        {R"({})", {}},
        {R"([])", {}},
        {R"({"channels":[]})", {}},
        {R"({"channels":[{"channel":"c1"},["c2","k"]],"extra":1})", {"c1", "c2"}},
        {R"([[["c3"]]])", {"c3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto resync = ResyncResult::from_value(parse(c.text));
        ASSERT_TRUE(resync.has_value()) << resync.error().text;
        std::vector<std::string> channels;
        for (const auto& snapshot : resync->channels) channels.push_back(snapshot.channel);
        EXPECT_EQ(channels, c.channels);
    }
}

TEST(ResyncResultRead, RefusedForms) {
    // `[[],1]` has two elements, one more than the single member allows.
    const std::vector<ReadCase> cases{
        {R"(null)", "invalid type: null, expected struct ResyncResult"},
        {R"({"channels":null})", "invalid type: null, expected a sequence"},
        {R"({"channels":{"channel":"c1"}})", "invalid type: map, expected a sequence"},
        // One bad snapshot fails the whole result.
        {R"({"channels":[{"channel":"c1"},{"channel":2}]})",
         "invalid type: integer `2`, expected a string"},
        {R"([[],1])", "invalid length 2, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto resync = ResyncResult::from_value(parse(c.text));
        ASSERT_FALSE(resync.has_value());
        EXPECT_EQ(resync.error().text, c.error);
    }
}

}  // namespace
}  // namespace korvel::control

namespace korvel::control {
namespace {

// The hello and resync results sit inside a reply's free `result`, yet are records too.
TEST(ReplyRecordsRead, AMemberGivenTwiceFailsTheRecord) {
    // Uses `EXPECT_TRUE` because gtest's `ASSERT_*` macros can only be used in functions returning
    // void, and this lambda returns the extracted result.
    auto result_of = [](std::string_view frame) {
        auto value = parse_json_text(frame);
        EXPECT_TRUE(value.has_value()) << value.error().text;
        auto reply = ReplyFrame::from_value(*value);
        EXPECT_TRUE(reply.has_value()) << reply.error().text;
        return std::move(*reply).into_result().value();
    };
    // The duplicate `protocol` survives frame parsing and reply reading, and only the hello record
    // refuses it.
    auto hello = HelloResult::from_value(result_of(
        R"({"id":"c-0","type":"reply","status":"ok","result":{"app":"a","protocol":1,"protocol":2,"subprotocol":"s"}})"));
    ASSERT_FALSE(hello.has_value());
    EXPECT_EQ(hello.error().text, "duplicate field `protocol`");

    // The duplicate sits at the top level, inside an object-form snapshot, and inside a snapshot
    // within an array-form result. Each one fails the whole resync.
    for (std::string_view result :
         {R"({"channels":[],"channels":[]})",
          R"({"channels":[{"channel":"c1","state":"Up","state":"Down"}]})",
          R"([[{"channel":"c1"},{"channel":"c2","channel":"c3"}]])"}) {
        SCOPED_TRACE(result);
        auto resync = ResyncResult::from_value(result_of(
            R"({"id":"c-1","type":"reply","status":"ok","result":)" + std::string(result) + "}"));
        ASSERT_FALSE(resync.has_value());
        // Only the prefix is checked, since the duplicated key differs between cases.
        EXPECT_TRUE(resync.error().text.starts_with("duplicate field `")) << resync.error().text;
    }

    // Within `vars`, a map rather than a record, the last value stands.
    auto snapshot = ChannelSnapshot::from_value(
        *parse_json_text(R"({"channel":"c1","vars":{"k":"1","k":"2"}})"));
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().text;
    EXPECT_EQ(snapshot->vars.at("k"), "2");
}

}  // namespace
}  // namespace korvel::control
