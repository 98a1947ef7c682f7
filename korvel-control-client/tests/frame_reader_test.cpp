// The one frame reader: what it makes of each text, every member of the frame it reads or the
// refusal with its text.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/frame_outcome.hpp"
#include "wire/frame_reader.hpp"

namespace korvel::control {
namespace {

// Builds `levels` opening brackets followed by as many closing ones, so 3 gives "[[[]]]". Inside a
// payload the frame's own object adds one level: 127 arrays make 128 levels and are read, while
// 128 arrays make 129 and are refused. Wrapping 127 arrays in {"a":[...]} reaches 130 and is
// refused too.
std::string nested_arrays(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// One input text paired with the single string that frame_outcome is expected to make of the
// reader's result.
struct Case {
    // The whole inbound text as it arrives, surrounding whitespace and trailing garbage included.
    std::string text;
    // Events render as "event <name>", then each present optional field as key=value, then
    // "payload <json>". Replies render as "reply <id> <status>" with any result or error. Refusals
    // start with "malformed:", "unreadable event:", "unreadable reply:" or "unknown".
    std::string expected;
};

// The cases show how payloads come out. Object keys are sorted, and a repeated key keeps its last
// value and adds "twice:<key>" in the order met. Numbers keep their literal text, so 0.1, -0.0 and
// the 30-digit integer appear unchanged. Optional fields that are null or missing are left out,
// and unknown extra fields are ignored.
TEST(FrameReaderTest, ReadsEachTextIntoItsFrameOrRefusesItWithItsText) {
    // 400 sevens form a number no machine integer or double holds exactly. The cases expect it
    // echoed digit for digit, both as a bare payload and as an object member.
    const std::string long_digits(400, '7');
    // A non-string type, a missing type or a non-object text gives a bare "unknown", while an
    // unrecognised string type such as "command" is shown quoted. A duplicated top-level `type` or
    // `event` is refused, but duplicates inside the payload are kept. On a reply, a null result
    // prints nothing and a stray payload member is ignored.
    const std::vector<Case> cases = {
        // Events.
        {R"({"type":"event","event":"StasisEnd"})", R"(event StasisEnd payload null)"},
        {R"({"sip_call_id":"s@h","payload":{"args":["a"]},"app":"ivr","call_id":"c-1",)"
         R"("channel":"ch-1","event":"StasisStart","type":"event"})",
         R"(event StasisStart channel=ch-1 app=ivr call_id=c-1 sip_call_id=s@h)"
         R"( payload {"args":["a"]})"},
        {R"({"type":"event","event":"X","channel":null,"app":null,"call_id":null,)"
         R"("sip_call_id":null,"payload":null})",
         R"(event X payload null)"},
        {R"({"type":"event","event":"X","payload":"text"})", R"(event X payload "text")"},
        {R"({"type":"event","event":"X","payload":[1,-2,true,false,null,{},[]]})",
         R"(event X payload [1,-2,true,false,null,{},[]])"},
        {R"({"type":"event","event":"X","payload":{"b":{"c":{"d":[{"e":1}]}},"a":2}})",
         R"(event X payload {"a":2,"b":{"c":{"d":[{"e":1}]}}})"},
        {R"({"type":"event","event":"X","payload":{"k":1,"k":2,"in":{"j":1,"j":3}}})",
         R"(event X payload {"in":{"j":3},"k":2} twice:k twice:j)"},
        {R"({"type":"event","event":"X","payload":{"big":123456789012345678901234567890,)"
         R"("u":18446744073709551615,"n":-9223372036854775808,"f":0.1,"z":-0.0}})",
         R"(event X payload {"big":123456789012345678901234567890,"f":0.1,)"
         R"("n":-9223372036854775808,"u":18446744073709551615,"z":-0.0})"},
        {R"({"type":"event","event":"caf\u00e9","payload":{"t":"\ud83d\ude00 \u2603 \"q\" \\"}})",
         R"(event café payload {"t":"😀 ☃ \"q\" \\"})"},
        {R"({"type":"event","event":"X","payload":[1,-2,3.5,true,false,null,{},[]]})",
         R"(event X payload [1,-2,3.5,true,false,null,{},[]])"},
        {R"({"id":"c-6","type":"reply","status":"ok","result":{"ratio":0.25}})",
         R"(reply c-6 ok result {"ratio":0.25})"},
        {R"({"type":"event","event":"X","payload":)" + nested_arrays(127) + "}",
         "event X payload " + nested_arrays(127)},
        {" \n{\"type\" : \"event\" ,\"event\":\"X\"}\t", R"(event X payload null)"},
        {R"({"type":"event","payload" : { "a" : [ 1 , 2 ] , "n" : 12 } ,"event":"X"})",
         R"(event X payload {"a":[1,2],"n":12})"},
        {R"({"type":"event","event":"X","payload":{"n":12}})", R"(event X payload {"n":12})"},
        {R"({"type":"event","event":"X","payload":[12],"channel":"ch-1"})",
         R"(event X channel=ch-1 payload [12])"},
        {R"({"type":"event","event":"X","payload":{}})", R"(event X payload {})"},
        // Read the general way, the payload keeps the text it came as.
        {R"({"type":"event","event":"X","payload":{"k":0.5,"k":{"j":1,"j":2}}})",
         R"(event X payload {"k":{"j":2}} twice:k twice:j)"},
        {R"({"type":"event","event":"X","p\u0061yload":{"k":1,"k":2}})",
         R"(event X payload {"k":2} twice:k)"},
        {R"({"payload":{"b":1.5,"b":[2],"a":"\u00e9"},"type":"event","event":"X"})",
         R"(event X payload {"a":"é","b":[2]} twice:b)"},
        {R"({"type":"event","event":"X","payload": "t\u00e9xt" })", R"(event X payload "téxt")"},
        // Replies.
        {R"({"id":"c-1","type":"reply","status":"ok"})", R"(reply c-1 ok)"},
        {R"({"status":"ok","result":{"channels":[]},"type":"reply","id":"c-2"})",
         R"(reply c-2 ok result {"channels":[]})"},
        {R"({"id":"c-3","type":"reply","status":"ok","result":null})", R"(reply c-3 ok)"},
        {R"({"id":"c-4","type":"reply","status":"error"})", R"(reply c-4 error)"},
        {R"({"id":"c-5","type":"reply","status":"ok","result":7})", R"(reply c-5 ok result 7)"},
        // At the edges, and refused.
        {R"({"type":"event","event":"X","payload":)" + nested_arrays(128) + "}",
         R"(malformed: JSON nesting deeper than 128 levels is not accepted)"},
        {R"({"type":"event","event":"X","payload":)" + long_digits + "}",
         "event X payload " + long_digits},
        {R"({"type":"event","event":"X","payload":{"n":)" + long_digits + "}}",
         R"(event X payload {"n":)" + long_digits + "}"},
        {R"({"type":"event","event":"X","payload":{"a":[)" + nested_arrays(127) + "]}}",
         R"(malformed: JSON nesting deeper than 128 levels is not accepted)"},
        {R"({"type":"event","event":"X","type":"event"})",
         R"(unreadable event: duplicate field `type`)"},
        {R"({"type":"event","event":"X","event":"Y"})",
         R"(unreadable event: duplicate field `event`)"},
        {R"({"type":"event","event":"X","extra":1})", R"(event X payload null)"},
        {R"({"type":"event","event":"X","id":"c-1"})", R"(event X payload null)"},
        {R"({"type":{"event":null},"event":"X"})", R"(unknown)"},
        {R"({"type":"event"})", R"(unreadable event: missing field `event`)"},
        {R"({"type":"event","event":null})",
         R"(unreadable event: invalid type: null, expected a string)"},
        {R"({"type":"event","event":"X","channel":5})",
         R"(unreadable event: invalid type: integer `5`, expected a string)"},
        {R"({"type":"event","event":"X","channel":{}})",
         R"(unreadable event: invalid type: map, expected a string)"},
        {R"({"type":"command","event":"X"})", R"(unknown "command")"},
        {R"({"event":"X"})", R"(unknown)"},
        {R"(["event","X"])", R"(unknown)"},
        {R"("event")", R"(unknown)"},
        {R"({"type":"event","event":"X")",
         "malformed: [json.exception.parse_error.101] parse error at line 1, column 28: "
         "syntax error while parsing object - unexpected end of input; expected '}'"},
        {R"({"type":"event","event":"X"} x)",
         "malformed: [json.exception.parse_error.101] parse error at line 1, column 30: "
         R"(syntax error while parsing value - invalid literal; last read: '"X"} x'; )"
         "expected end of input"},
        {R"({"id":"c-1","type":"reply","status":"error","error":{"code":"not_found",)"
         R"("message":"gone"}})",
         R"(reply c-1 error error not_found: gone)"},
        {R"({"id":"c-1","type":"reply","status":"maybe"})",
         R"(unreadable reply: unknown variant `maybe`, expected `ok` or `error`)"},
        {R"({"id":"c-1","type":"reply"})", R"(unreadable reply: missing field `status`)"},
        {R"({"id":1,"type":"reply","status":"ok"})",
         R"(unreadable reply: invalid type: integer `1`, expected a string)"},
        {R"({"id":"c-1","type":"reply","status":"ok","payload":{}})", R"(reply c-1 ok)"},
    };
    // EXPECT_EQ rather than ASSERT lets every case run and report even after an earlier one fails.
    for (const auto& [text, expected] : cases) {
        // Labels any failure with the input text, since all cases share one test and would
        // otherwise be hard to tell apart.
        SCOPED_TRACE(text);
        // Reducing the result to one string means a single comparison checks every member of the
        // frame read, or the exact refusal text, including the JSON library's parse-error wording
        // with line and column.
        EXPECT_EQ(testing::frame_outcome(read_inbound_frame(text)), expected);
    }
}

}  // namespace
}  // namespace korvel::control
