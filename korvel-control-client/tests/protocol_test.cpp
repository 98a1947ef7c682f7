/*
 * Checks the control wire format from end to end. Command frames are written compactly, with a
 * fixed member order and sorted object keys, and text that is not UTF-8 fails the write. Reply and
 * event frames are read from either an object form or an array form, and each refusal carries an
 * exact error text. Error codes and event kinds map to and from their names. The later tests cover
 * parse_json_text and append_json_text: the reader refuses a record member given twice and nesting
 * past json_nesting_limit, integers of any size are kept exactly, and the writer's output must
 * equal the library's dump.
 */
#include "korvel/control/wire/protocol.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/control_error_codes.hpp"
#include "support/event_payload.hpp"

namespace korvel::control {
namespace {

// Reads with the library parser directly, which throws on bad text. Unlike parse_frame below, it
// does not go through parse_json_text.
Json parse(std::string_view text) {
    return Json::parse(text);
}

// The expected texts fix the member order id, type, module, verb, target, args. Module is left out
// when absent, while target and args are written even when null. Object keys come out sorted at
// every depth, so args built with b first is written with a first.
TEST(CommandFrameSerialize, WritesCompactMembersInFixedOrder) {
    struct Case {
        std::string_view name;
        std::optional<std::string> module;
        Json target;
        Json args;
        std::string_view expected;
    };
    Json args_b_then_a = Json::object();
    args_b_then_a["b"] = 1;
    args_b_then_a["a"] = "x";
    const std::vector<Case> cases{
        {"with module", "sip", Json{{"channel", "ch-1"}}, Json::object(),
         R"({"id":"c-7","type":"command","module":"sip","verb":"answer","target":{"channel":"ch-1"},"args":{}})"},
        {"without module", std::nullopt, nullptr, nullptr,
         R"({"id":"c-7","type":"command","verb":"answer","target":null,"args":null})"},
        {"args keys sorted", std::nullopt, nullptr, args_b_then_a,
         R"({"id":"c-7","type":"command","verb":"answer","target":null,"args":{"a":"x","b":1}})"},
        {"nested values", "sip", Json::array({1, nullptr, true}), Json{{"z", {{"y", 1}, {"x", 2}}}},
         R"({"id":"c-7","type":"command","module":"sip","verb":"answer","target":[1,null,true],"args":{"z":{"x":2,"y":1}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandFrame frame("c-7", c.module, "answer", c.target, c.args);
        auto text = frame.serialize();
        ASSERT_TRUE(text.has_value()) << text.error().text;
        EXPECT_EQ(*text, c.expected);
    }
}

TEST(CommandFrameSerialize, EscapesTextAsJsonRequires) {
    // Puts a quote, a backslash, a newline and a tab in different members. The expected output
    // escapes those four but writes the two-byte é sequence as raw bytes, and the library must
    // accept the result.
    CommandFrame frame("c-\"1\"\n", "m\\x", "v\xc3\xa9", Json{{"k", "tab\there"}}, nullptr);
    auto text = frame.serialize();
    ASSERT_TRUE(text.has_value()) << text.error().text;
    EXPECT_EQ(*text,
              "{\"id\":\"c-\\\"1\\\"\\n\",\"type\":\"command\",\"module\":\"m\\\\x\","
              "\"verb\":\"v\xc3\xa9\",\"target\":{\"k\":\"tab\\there\"},\"args\":null}");
    EXPECT_TRUE(Json::accept(*text));
}

TEST(CommandFrameSerialize, InvalidUtf8IsAWriterError) {
    const std::string bad = "\xff\xfe";
    // The bad bytes sit in turn in the verb, the module, an args string value and a target key, so
    // each place where text is written is checked.
    const std::vector<CommandFrame> frames{
        CommandFrame("c-1", std::nullopt, bad, nullptr, nullptr),
        CommandFrame("c-1", bad, "answer", nullptr, nullptr),
        CommandFrame("c-1", std::nullopt, "answer", nullptr, Json{{"k", bad}}),
        CommandFrame("c-1", std::nullopt, "answer", Json{{bad, 1}}, nullptr),
    };
    for (const auto& frame : frames) {
        auto text = frame.serialize();
        ASSERT_FALSE(text.has_value());
        EXPECT_FALSE(text.error().text.empty());
        // The writer's error must map to the Serialization kind of ClientError.
        EXPECT_EQ(ClientError::from_json_error(text.error()).kind(),
                  ClientError::Kind::Serialization);
    }
}

// The three frame types and the two statuses each have a fixed lowercase wire name.
TEST(WireNames, FrameTypesAndStatuses) {
    EXPECT_EQ(wire_name(FrameType::Command), "command");
    EXPECT_EQ(wire_name(FrameType::Reply), "reply");
    EXPECT_EQ(wire_name(FrameType::Event), "event");
    EXPECT_EQ(wire_name(ReplyStatus::Ok), "ok");
    EXPECT_EQ(wire_name(ReplyStatus::Error), "error");
}

TEST(ControlErrorCodes, WireAndDisplayNamesRoundTrip) {
    // Each row of error_code_names gives a code with its wire and display names. The loop checks
    // both directions of the wire mapping, and also checks that a reply's error body reads the
    // code from its wire name.
    for (const auto& c : testing::error_code_names) {
        SCOPED_TRACE(c.wire);
        EXPECT_EQ(wire_name(c.code), c.wire);
        EXPECT_EQ(display_name(c.code), c.display);
        EXPECT_EQ(control_error_code_from_wire(c.wire), c.code);
        // Each code is also read from a reply's error body under its wire name.
        auto reply = ReplyFrame::from_value(
            Json{{"id", "c-1"},
                 {"type", "reply"},
                 {"status", "error"},
                 {"error", {{"code", std::string(c.wire)}, {"message", "m"}}}});
        ASSERT_TRUE(reply.has_value()) << reply.error().text;
        EXPECT_EQ(reply->error->code, c.code);
    }
    // Names that differ only in case or spelling, and the empty name, match no code.
    for (std::string_view unknown : {"NotFound", "NOT_FOUND", "", "internal"}) {
        EXPECT_EQ(control_error_code_from_wire(unknown), std::nullopt) << unknown;
    }
}

// A status may be the bare name, or an object mapping that one name to null. A null result or
// error reads as absent, while a falsy 0 is kept. The error body may be a [code, message] array.
// The array form lists id, type, status, result and error in that order, and each element is read
// as its object member would be.
TEST(ReplyFrameRead, AcceptedForms) {
    struct Case {
        std::string_view name;
        std::string_view text;
        ReplyStatus status;
        std::optional<Json> result;
        std::optional<ReplyError> error;
    };
    const std::vector<Case> cases{
        {"members in any order, result and error missing",
         R"({"status":"ok","type":"reply","id":"c-1"})", ReplyStatus::Ok, std::nullopt,
         std::nullopt},
        {"status as single-member object", R"({"id":"c-1","type":"reply","status":{"ok":null}})",
         ReplyStatus::Ok, std::nullopt, std::nullopt},
        {"null result and error are absent",
         R"({"id":"c-1","type":"reply","status":"ok","result":null,"error":null})", ReplyStatus::Ok,
         std::nullopt, std::nullopt},
        {"falsy result is kept", R"({"id":"c-1","type":"reply","status":"ok","result":0})",
         ReplyStatus::Ok, Json(0), std::nullopt},
        {"error body as array",
         R"({"id":"c-1","type":"reply","status":"error","error":["not_found","gone"]})",
         ReplyStatus::Error, std::nullopt, ReplyError{ControlErrorCode::NotFound, "gone"}},
        {"error code as single-member object",
         R"({"id":"c-1","type":"reply","status":"error","error":{"code":{"conflict":null},"message":""}})",
         ReplyStatus::Error, std::nullopt, ReplyError{ControlErrorCode::Conflict, ""}},
        {"extra members ignored",
         R"({"id":"c-1","type":"reply","status":"ok","zzz":{"x":[1,2]},"ID":5,"result":{"a":1}})",
         ReplyStatus::Ok, Json{{"a", 1}}, std::nullopt},
        {"array form", R"(["c-1","reply","error",[1],{"code":"unavailable","message":"m"}])",
         ReplyStatus::Error, Json::array({1}), ReplyError{ControlErrorCode::Unavailable, "m"}},
        {"array form with nulls", R"(["c-1",{"reply":null},"ok",null,null])", ReplyStatus::Ok,
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = ReplyFrame::from_value(parse(c.text));
        ASSERT_TRUE(reply.has_value()) << reply.error().text;
        EXPECT_EQ(reply->id, "c-1");
        EXPECT_EQ(reply->type, FrameType::Reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->result, c.result);
        ASSERT_EQ(reply->error.has_value(), c.error.has_value());
        if (c.error) {
            EXPECT_EQ(reply->error->code, c.error->code);
            EXPECT_EQ(reply->error->message, c.error->message);
        }
    }
}

// Each refused text must give exactly this error text. The error member is read, and refused, even
// when status is ok. The array form needs exactly five elements: four is too few and six is too
// many.
TEST(ReplyFrameRead, RefusedFormsCarryTheReaderDescription) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    const std::vector<Case> cases{
        {R"({"id":"c-1","type":"reply","status":{"ok":1}})",
         "invalid type: integer `1`, expected unit"},
        {R"({"id":"c-1","type":"reply","status":{}})",
         "invalid value: map, expected map with a single key"},
        {R"({"id":"c-1","type":"reply","status":"OK"})",
         "unknown variant `OK`, expected `ok` or `error`"},
        {R"({"id":"c-1","type":"reply","status":{"ok":null,"error":null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"id":"c-1","type":"reply","status":{"OK":null}})",
         "unknown variant `OK`, expected `ok` or `error`"},
        {R"({"id":"c-1","type":"reply","status":1})",
         "invalid type: integer `1`, expected string or map"},
        {R"({"id":"c-1","type":"Reply","status":"ok"})",
         "unknown variant `Reply`, expected one of `command`, `reply`, `event`"},
        {R"({"id":"c-1","type":"reply","status":"error","error":["not_found"]})",
         "invalid length 1, expected struct ReplyError with 2 elements"},
        {R"({"id":"c-1","type":"reply","status":"error","error":["not_found","m","x"]})",
         "invalid length 3, expected fewer elements in array"},
        {R"({"id":"c-1","type":"reply","status":"error","error":"boom"})",
         "invalid type: string \"boom\", expected struct ReplyError"},
        {R"({"id":"c-1","type":"reply","status":"error","error":{"message":"m"}})",
         "missing field `code`"},
        {R"({"id":"c-1","type":"reply","status":"ok","error":{"code":"teapot","message":"m"}})",
         "unknown variant `teapot`, expected one of `unauthorized`, `forbidden`, `not_found`, "
         "`bad_request`, `conflict`, `invalid_state`, `rate_limited`, `originate_denied`, "
         "`unsupported_verb`, `unsupported_version`, `protocol_error`, `unavailable`"},
        {R"({"id":"c-1","type":"reply","status":"ok","error":{"code":"not_found","message":7}})",
         "invalid type: integer `7`, expected a string"},
        {R"({"id":5,"type":"reply","status":"ok"})",
         "invalid type: integer `5`, expected a string"},
        {R"({"id":null,"type":"reply","status":"ok"})", "invalid type: null, expected a string"},
        {R"({"type":"reply","status":"ok"})", "missing field `id`"},
        {R"({"id":"c-1","status":"ok"})", "missing field `type`"},
        {R"({"id":"c-1","type":"reply"})", "missing field `status`"},
        {R"(["c-1","reply","ok",null])",
         "invalid length 4, expected struct ReplyFrame with 5 elements"},
        {R"(["c-1","reply","ok",null,null,null])",
         "invalid length 6, expected fewer elements in array"},
        {R"("reply")", "invalid type: string \"reply\", expected struct ReplyFrame"},
        {R"(null)", "invalid type: null, expected struct ReplyFrame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto reply = ReplyFrame::from_value(parse(c.text));
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error().text, c.error);
    }
}

// An ok status yields the result, or a null Json when result is absent, and ignores any error
// body. An error status yields a rejected ClientError with the body's code and message, or
// ProtocolError with a fixed message when no body is present.
TEST(ReplyFrameIntoResult, OkGivesResultAndErrorGivesRejected) {
    struct Case {
        std::string_view text;
        std::optional<Json> value;
        std::optional<ClientError> error;
    };
    const std::vector<Case> cases{
        {R"({"id":"c-1","type":"reply","status":"ok","result":{"a":[1]}})", Json{{"a", {1}}},
         std::nullopt},
        {R"({"id":"c-1","type":"reply","status":"ok"})", Json(), std::nullopt},
        {R"({"id":"c-1","type":"reply","status":"ok","result":5,"error":["conflict","x"]})",
         Json(5), std::nullopt},
        // The type member is not consulted.
        {R"({"id":"c-1","type":"event","status":"ok","result":"r"})", Json("r"), std::nullopt},
        {R"({"id":"c-1","type":"reply","status":"error","result":1,"error":["not_found",""]})",
         std::nullopt, ClientError::rejected(ControlErrorCode::NotFound, "")},
        {R"({"id":"c-1","type":"reply","status":"error"})", std::nullopt,
         ClientError::rejected(ControlErrorCode::ProtocolError,
                               "error reply without an error body")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto reply = ReplyFrame::from_value(parse(c.text));
        ASSERT_TRUE(reply.has_value()) << reply.error().text;
        auto result = std::move(*reply).into_result();
        if (c.value) {
            ASSERT_TRUE(result.has_value()) << result.error().fmt();
            EXPECT_EQ(*result, *c.value);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.error);
        }
    }
}

// In the object form, a null member and an absent one read alike, and unknown members are ignored.
// The array form lists type, event, channel and app, then two members left null here, then the
// payload. Six elements are accepted and read the payload as null; the seven-element case carries
// payload false.
TEST(EventFrameRead, AcceptedForms) {
    struct Case {
        std::string_view text;
        std::optional<std::string> channel;
        std::optional<std::string> app;
        Json payload;
    };
    const std::vector<Case> cases{
        {R"({"type":"event","event":"StasisStart","channel":"ch","app":"a"})", "ch", "a", nullptr},
        {R"({"type":"event","event":"StasisStart","channel":null,"payload":null})", std::nullopt,
         std::nullopt, nullptr},
        {R"({"type":"event","event":"StasisStart","payload":{"k":[1]},"other":1})", std::nullopt,
         std::nullopt, Json{{"k", {1}}}},
        {R"(["event","StasisStart","ch",null,null,null])", "ch", std::nullopt, nullptr},
        {R"(["event","StasisStart",null,"a",null,null,false])", std::nullopt, "a", Json(false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto event = EventFrame::from_value(parse(c.text));
        ASSERT_TRUE(event.has_value()) << event.error().text;
        EXPECT_EQ(event->type, FrameType::Event);
        EXPECT_EQ(event->event, "StasisStart");
        EXPECT_EQ(event->channel, c.channel);
        EXPECT_EQ(event->app, c.app);
        EXPECT_EQ(event->call_id, std::nullopt);
        EXPECT_EQ(testing::payload_of(*event), c.payload);
    }

    // call_id and sip_call_id are checked only here, from the object form.
    auto full = EventFrame::from_value(parse(
        R"({"type":"event","event":"X","channel":"c","app":"a","call_id":"id","sip_call_id":"sip"})"));
    ASSERT_TRUE(full.has_value()) << full.error().text;
    EXPECT_EQ(full->call_id, "id");
    EXPECT_EQ(full->sip_call_id, "sip");
}

TEST(EventFrameRead, RefusedForms) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    const std::vector<Case> cases{
        {R"({"type":"event","event":"StasisStart","channel":5})",
         "invalid type: integer `5`, expected a string"},
        {R"({"type":"event","event":"StasisStart","sip_call_id":["x"]})",
         "invalid type: sequence, expected a string"},
        {R"({"type":"event","channel":"c"})", "missing field `event`"},
        {R"({"type":"event","event":null})", "invalid type: null, expected a string"},
        {R"(["event","StasisStart",null,null,null])",
         "invalid length 5, expected struct EventFrame with 7 elements"},
        {R"(["event","StasisStart",null,null,null,null,null,null])",
         "invalid length 8, expected fewer elements in array"},
        {R"(true)", "invalid type: boolean `true`, expected struct EventFrame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto event = EventFrame::from_value(parse(c.text));
        ASSERT_FALSE(event.has_value());
        EXPECT_EQ(event.error().text, c.error);
    }
}

// Each of the twenty listed kinds must be matched by its exact name and give the same name back.
// Any other string becomes an other kind that keeps the string verbatim; this includes case
// variants, a trailing space and the empty string. Other kinds with different names compare
// unequal, and the same name compares equal.
TEST(EventKindFromStr, NamedKindsMatchExactlyAndTheRestAreOther) {
    const std::vector<std::pair<std::string_view, EventKind::Named>> named{
        {"StasisStart", EventKind::Named::StasisStart},
        {"StasisEnd", EventKind::Named::StasisEnd},
        {"ChannelStateChange", EventKind::Named::ChannelStateChange},
        {"ChannelHangupRequest", EventKind::Named::ChannelHangupRequest},
        {"ChannelDtmfReceived", EventKind::Named::ChannelDtmfReceived},
        {"PlayStarted", EventKind::Named::PlayStarted},
        {"TransferRequested", EventKind::Named::TransferRequested},
        {"TransferProgress", EventKind::Named::TransferProgress},
        {"TransferCompleted", EventKind::Named::TransferCompleted},
        {"TransferFailed", EventKind::Named::TransferFailed},
        {"ChannelBridged", EventKind::Named::ChannelBridged},
        {"BridgeFailed", EventKind::Named::BridgeFailed},
        {"ChannelUnbridged", EventKind::Named::ChannelUnbridged},
        {"PeerReplaced", EventKind::Named::PeerReplaced},
        {"ReplaceFailed", EventKind::Named::ReplaceFailed},
        {"PlayFinished", EventKind::Named::PlayFinished},
        {"WsTeeStarted", EventKind::Named::WsTeeStarted},
        {"WsTeeEnded", EventKind::Named::WsTeeEnded},
        {"WsBridgeStarted", EventKind::Named::WsBridgeStarted},
        {"WsBridgeEnded", EventKind::Named::WsBridgeEnded},
    };
    for (const auto& [name, kind] : named) {
        SCOPED_TRACE(name);
        const auto read = EventKind::from_str(name);
        EXPECT_FALSE(read.is_other());
        EXPECT_TRUE(read.is(kind));
        EXPECT_EQ(read, EventKind::named(kind));
        EXPECT_EQ(read.name(), name);
    }
    for (std::string_view other :
         {"stasisstart", "STASISSTART", "", "StasisStart ", "RecordingFinished", "DialFailed"}) {
        SCOPED_TRACE(other);
        const auto read = EventKind::from_str(other);
        EXPECT_TRUE(read.is_other());
        EXPECT_EQ(read.named_kind(), std::nullopt);
        EXPECT_EQ(read.name(), other);
    }
    EXPECT_NE(EventKind::from_str("A"), EventKind::from_str("B"));
    EXPECT_EQ(EventKind::from_str("A"), EventKind::from_str("A"));
}

// Reads through parse_json_text. A failure is recorded as a test failure and a null Json is
// returned, so the from_value call that follows still gets a value and reports its own refusal.
Json parse_frame(std::string_view text) {
    auto value = parse_json_text(text);
    EXPECT_TRUE(value.has_value()) << value.error().text;
    return value ? std::move(*value) : Json();
}

// `inside` goes at the deepest level: nested_arrays(2, "1") gives [[1]].
std::string nested_arrays(std::size_t levels, std::string_view inside = "") {
    return std::string(levels, '[') + std::string(inside) + std::string(levels, ']');
}

// A member repeated directly in a reply or event record fails that record with a duplicate field
// error; this holds even for an unknown member such as extra, and for a repeated code inside the
// error body. A repeated name inside result or payload, which are free JSON values, is allowed,
// and the last value wins.
TEST(ParseJsonText, ARepeatedMemberFailsTheRecordButNotAFreeValue) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> reply_error;
    };
    const std::vector<Case> cases{
        {R"({"id":"c-2","type":"reply","status":"ok","status":"error","result":1})",
         "duplicate field `status`"},
        {R"({"id":"c-2","id":"c-2","type":"reply","status":"ok"})", "duplicate field `id`"},
        {R"({"id":"c-2","type":"reply","status":"error","error":{"code":"conflict","code":"conflict","message":"m"}})",
         "duplicate field `code`"},
        // An enumerated member in its object form holds exactly one member.
        {R"({"id":"c-2","type":"reply","status":{"ok":null,"ok":null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"id":"c-2","type":"reply","status":"ok","result":{"k":1,"j":2,"k":3}})", std::nullopt},
        {R"({"id":"c-2","type":"reply","status":"ok","extra":1,"extra":2})",
         "duplicate field `extra`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto reply = ReplyFrame::from_value(parse_frame(c.text));
        if (c.reply_error) {
            ASSERT_FALSE(reply.has_value());
            EXPECT_EQ(reply.error().text, *c.reply_error);
        } else {
            ASSERT_TRUE(reply.has_value()) << reply.error().text;
            // The repeated k keeps its last value, 3.
            EXPECT_EQ(reply->result, parse(R"({"j":2,"k":3})"));
        }
    }

    auto event = EventFrame::from_value(
        parse_frame(R"({"type":"event","event":"X","channel":"a","channel":"b"})"));
    ASSERT_FALSE(event.has_value());
    EXPECT_EQ(event.error().text, "duplicate field `channel`");
    auto free_payload = EventFrame::from_value(
        parse_frame(R"({"type":"event","event":"X","payload":{"a":{"b":1,"b":2}}})"));
    ASSERT_TRUE(free_payload.has_value()) << free_payload.error().text;
    EXPECT_EQ(testing::payload_of(*free_payload), parse(R"({"a":{"b":2}})"));
}

// Reading from a copy of the parsed value and from a value moved in must agree: in result or
// payload on success, and in error text on failure. The lists mix accepted texts with refused
// ones, such as a four-element reply array, an unknown error code and a numeric event name.
TEST(FrameRead, TakingTheValueOverReadsAsCopyingIt) {
    for (
        std::string_view text :
        {R"({"id":"c-1","type":"reply","status":"ok","result":{"a":[1]}})",
         R"(["c-1","reply","ok",[2],null])", R"(["c-1","reply","ok",[2]])",
         R"({"id":"c-1","type":"reply","status":"ok","result":null})",
         R"({"id":"c-1","type":"reply","status":"ok","error":{"code":"x","message":""},"result":1})"}) {
        SCOPED_TRACE(text);
        const Json frame = parse(text);
        auto copied = ReplyFrame::from_value(frame);
        auto taken = ReplyFrame::from_value(Json(frame));
        ASSERT_EQ(copied.has_value(), taken.has_value());
        if (copied) {
            EXPECT_EQ(copied->result, taken->result);
        } else {
            EXPECT_EQ(copied.error().text, taken.error().text);
        }
    }
    for (std::string_view text :
         {R"({"type":"event","event":"X","payload":{"a":[1]}})", R"({"type":"event","event":"X"})",
          R"(["event","X",null,null,null,null,[3]])", R"(["event","X",null,null,null,null])",
          R"({"type":"event","event":1,"payload":2})"}) {
        SCOPED_TRACE(text);
        const Json frame = parse(text);
        auto copied = EventFrame::from_value(frame);
        auto taken = EventFrame::from_value(Json(frame));
        ASSERT_EQ(copied.has_value(), taken.has_value());
        if (copied) {
            EXPECT_EQ(testing::payload_of(*copied), testing::payload_of(*taken));
        } else {
            EXPECT_EQ(copied.error().text, taken.error().text);
        }
    }
}

// The limit counts every array and object level. json_nesting_limit arrays around a 1 are
// accepted, and so is an event whose payload has one level fewer, since the frame object is a
// level itself.
TEST(ParseJsonText, NestingIsBoundedAtTheLimit) {
    auto deepest = parse_json_text(nested_arrays(json_nesting_limit, "1"));
    ASSERT_TRUE(deepest.has_value()) << deepest.error().text;
    auto event = parse_json_text(R"({"type":"event","event":"X","payload":)" +
                                 nested_arrays(json_nesting_limit - 1) + "}");
    ASSERT_TRUE(event.has_value()) << event.error().text;
    EXPECT_TRUE(EventFrame::from_value(*event).has_value());

    // Each text is refused: one level past the limit at top level or in a payload, far past it at
    // 58000, and an unterminated text with 100000 open braces, which must fail on depth rather
    // than on its missing ends.
    for (const std::string& text :
         {nested_arrays(json_nesting_limit + 1),
          R"({"type":"event","event":"X","payload":)" + nested_arrays(json_nesting_limit) + "}",
          R"({"id":"c-1","type":"reply","status":"ok","result":)" + nested_arrays(58000) + "}",
          std::string(json_nesting_limit + 1, '[') + "{\"a\":" + std::string(100000, '{')}) {
        SCOPED_TRACE(text.substr(0, 60));
        auto value = parse_json_text(text);
        ASSERT_FALSE(value.has_value());
        // Every refusal gives the same fixed text, whichever way the limit was passed.
        EXPECT_EQ(value.error().text, "JSON nesting deeper than 128 levels is not accepted");
    }
}

// Integers that fit the library's 64-bit signed or unsigned types stay ordinary numbers, from the
// signed minimum up to the unsigned maximum. One past either bound, or any longer number, becomes
// a big integer whose digits are kept exactly. Writing the value back must reproduce the text byte
// for byte, so neither the number nor the neighbouring 1.5 may change.
TEST(ParseJsonText, IntegersOfAnySizeAreKeptExactly) {
    struct Case {
        std::string literal;
        bool big;
    };
    const std::string four_hundred_digits = "1" + std::string(399, '7');
    const std::vector<Case> cases{
        {"18446744073709551615", false},          {"-9223372036854775808", false},
        {"18446744073709551616", true},           {"-9223372036854775809", true},
        {"123456789012345678901234567890", true}, {four_hundred_digits, true},
        {"-" + four_hundred_digits, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.literal);
        const std::string text =
            R"({"a":[)" + c.literal + R"(,"x",1.5],"b":")" + c.literal + R"("})";
        auto value = parse_json_text(text);
        ASSERT_TRUE(value.has_value()) << value.error().text;
        const Json& number = (*value)["a"][0];
        EXPECT_EQ(is_big_integer(number), c.big);
        if (c.big) {
            EXPECT_EQ(big_integer_digits(number), c.literal);
        }
        EXPECT_EQ((*value)["a"][1], "x");
        EXPECT_EQ((*value)["a"][2], 1.5);
        // A string that looks like the number stays a string.
        EXPECT_EQ((*value)["b"], c.literal);
        std::string written;
        ASSERT_TRUE(append_json_text(written, *value));
        EXPECT_EQ(written, text);
    }
}

// An exponent too large for a double fails the whole text with a number overflow error, even
// beside a big integer that would be read on its own.
TEST(ParseJsonText, ANumberTheJsonLayerCannotHoldFailsTheText) {
    for (std::string_view text :
         {"[1e400]", "[-1e400]", R"({"a":1e999,"b":123456789012345678901234567890})"}) {
        SCOPED_TRACE(text);
        auto value = parse_json_text(text);
        ASSERT_FALSE(value.has_value());
        EXPECT_NE(value.error().text.find("number overflow"), std::string::npos)
            << value.error().text;
    }
}

// Values from integer_from_digits are written as bare digits even past both 64-bit bounds, inside
// args whose keys come out sorted, m before n.
TEST(CommandFrameSerialize, BigIntegersAreWrittenAsTheirDigits) {
    Json args = Json::object();
    args["n"] = integer_from_digits("-340282366920938463463374607431768211456");
    args["m"] = Json::array({integer_from_digits("18446744073709551616"), 2});
    CommandFrame frame("c-1", std::nullopt, "v", nullptr, args);
    auto text = frame.serialize();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(
        *text,
        R"({"id":"c-1","type":"command","verb":"v","target":null,"args":{"m":[18446744073709551616,2],"n":-340282366920938463463374607431768211456}})");
}

// The writer takes its own way for the common values: it must give `dump`'s text exactly.
TEST(AppendJsonText, WritesWhatDumpWritesForEveryKindOfValue) {
    // Covers each kind of value: signed and unsigned extremes, negative zero, text with multi-byte
    // UTF-8 and a DEL byte, empty and nested containers, and binary values with and without a
    // subtype.
    std::vector<Json> values{
        nullptr,
        true,
        false,
        0,
        -1,
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max(),
        std::numeric_limits<std::uint64_t>::max(),
        1.0,
        -0.0,
        0.1,
        1e300,
        -2.5e-8,
        "",
        "plain ascii text of more than eight bytes",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9e",
        "\x7f del stays as it is",
        Json::object(),
        Json::array(),
        Json::array({Json::object(), Json::array(), Json::array({nullptr})}),
        Json{{"b", {{"d", 1}, {"c", "x"}}}, {"a", Json::array({1.5, "\n"})}},
        Json::binary({1, 2, 3}),
        Json::binary({1, 2}, 7),
    };
    // Each special byte at each place in a word, within and after the first eight bytes.
    for (const char special : {'"', '\\', '\n', '\x01', '\x1f', '\x80'}) {
        // Each special byte goes at every position from 0 through 16 of a 20-byte run of a's, both
        // in a string and in an object key. 0x80 is replaced by the two-byte UTF-8 sequence for
        // it, so the text stays valid and grows one byte longer.
        for (std::size_t at = 0; at < 17; ++at) {
            std::string text(20, 'a');
            text[at] = special;
            if (special == '\x80') text.replace(at, 1, "\xc2\x80");
            values.emplace_back(text);
            values.push_back(Json{{text, 1}});
        }
    }
    // Ninety-nine levels, each an array holding the previous value and a small object.
    Json deep = 1;
    for (int level = 1; level < 100; ++level) deep = Json::array({deep, Json{{"k", "v"}}});
    values.push_back(deep);
    for (const auto& value : values) {
        // The trace is printed with ASCII escaping and invalid bytes replaced, so printing it
        // cannot throw. The expected text uses the strict handler without ASCII escaping, and the
        // writer must match that.
        SCOPED_TRACE(value.dump(-1, ' ', true, Json::error_handler_t::replace));
        // The prefix checks that the writer appends to the buffer rather than replacing it.
        std::string written = "kept|";
        ASSERT_TRUE(append_json_text(written, value));
        EXPECT_EQ(written, "kept|" + value.dump(-1, ' ', false, Json::error_handler_t::strict));
    }
}

TEST(AppendJsonText, TextThatIsNotUtf8FailsAndAppendsNothing) {
    // The bad bytes come after twelve plain bytes, past the first eight-byte word.
    const std::string bad = "long enough \xff\xfe";
    const std::vector<Json> values{bad, Json::array({1, "ok", bad}), Json{{"a", 1}, {bad, 2}},
                                   Json{{"a", Json::array({Json{{"b", bad}}})}}};
    for (const auto& value : values) {
        std::string written = "kept|";
        auto appended = append_json_text(written, value);
        ASSERT_FALSE(appended.has_value());
        EXPECT_NE(appended.error().text.find("invalid UTF-8"), std::string::npos)
            << appended.error().text;
        // On failure the buffer is left as it was, even when valid parts of the value came before
        // the bad text.
        EXPECT_EQ(written, "kept|");
    }
    std::string written = "kept|";
    // append_json_string follows the same rule for a bare string.
    EXPECT_FALSE(append_json_string(written, bad).has_value());
    EXPECT_EQ(written, "kept|");
}

TEST(ParseJsonText, SyntaxErrorsAreValuesWithTheParserText) {
    // Empty text, an unclosed object, a missing value, a cut literal, a trailing comma and two
    // top-level values each come back as an error value mentioning parse error, not as a thrown
    // exception.
    for (std::string_view text : {"", "{", "{\"a\":}", "nul", "[1,]", "{} {}"}) {
        SCOPED_TRACE(text);
        auto value = parse_json_text(text);
        ASSERT_FALSE(value.has_value());
        EXPECT_NE(value.error().text.find("parse error"), std::string::npos) << value.error().text;
    }
}

}  // namespace
}  // namespace korvel::control
