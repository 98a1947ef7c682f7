/*
 * Checks the converters from Python values to call options: privacy strings, optional str items of
 * a dict, str-to-str dicts as ordered header lists, session-timer dicts and the originate
 * media-plan choice. Each parser returns a PyResult. The refusal helper turns a failure into its
 * exception's "Type: message" text, or into "accepted", so tests compare exact error messages.
 * Inputs are built by evaluating Python literals in the shared test namespace.
 */
#include "convert/parsers.hpp"

#include <string>
#include <utility>
#include <variant>

#include "embedded_python.hpp"

namespace korvel::control::python {
namespace {

using testing::describe;
using testing::evaluate;
using testing::run;

class Parsers : public testing::PythonTest {};

template <class T>
std::string refusal(PyResult<T> result) {
    if (result) return "accepted";
    return describe(std::move(result).error());
}

TEST_F(Parsers, PrivacyIsMatchedExactly) {
    auto allowed = parse_privacy("dial", "allowed");
    // The result wraps an optional: the outer check is success, the inner one is whether a value
    // was given, and nullopt input succeeds empty.
    ASSERT_TRUE(allowed && *allowed);
    EXPECT_EQ(**allowed, Privacy::Allowed);
    auto none = parse_privacy("dial", std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // Matching is case-sensitive. The refused text is quoted with escapes, so a quote and a
    // newline appear as \" and \n, and the first argument names the operation.
    EXPECT_EQ(refusal(parse_privacy("dial", "Restricted")),
              "ValueError: dial privacy must be \"allowed\" or \"restricted\", not \"Restricted\"");
    EXPECT_EQ(refusal(parse_privacy("originate", "a\"b\n")),
              "ValueError: originate privacy must be \"allowed\" or \"restricted\", not "
              "\"a\\\"b\\n\"");
}

TEST_F(Parsers, OptionalTextItemsOfADict) {
    PyRef target = evaluate("{'uri': 'sip:a@b', 'next_hop': None, 'aor': 5}");
    auto uri = get_optional_str_item(target.get(), "uri");
    ASSERT_TRUE(uri && *uri);
    EXPECT_EQ(**uri, "sip:a@b");
    // A None value and a missing key both succeed as absent; only a present non-str value is
    // refused.
    for (const char* absent : {"next_hop", "missing"}) {
        auto item = get_optional_str_item(target.get(), absent);
        ASSERT_TRUE(item) << absent;
        EXPECT_FALSE(*item) << absent;
    }
    EXPECT_EQ(refusal(get_optional_str_item(target.get(), "aor")),
              "TypeError: 'int' object is not an instance of 'str'");
}

TEST_F(Parsers, StrPairsKeepIterationOrder) {
    // Pairs keep dict iteration order, X-B before X-A rather than sorted; the second argument
    // names the option in error messages.
    auto pairs = parse_str_pairs(evaluate("{'X-B': '1', 'X-A': '2'}").get(), "headers");
    ASSERT_TRUE(pairs);
    EXPECT_EQ(*pairs, (HeaderList{{"X-B", "1"}, {"X-A", "2"}}));
    auto empty = parse_str_pairs(evaluate("{}").get(), "vars");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST_F(Parsers, StrPairsRefusals) {
    // A non-dict is a ValueError naming the option, while a bad key or value is a TypeError from
    // the str check; None is described as 'None', not as an object.
    const std::pair<std::string, std::string> cases[] = {
        {refusal(parse_str_pairs(evaluate("[('a', 'b')]").get(), "headers")),
         "ValueError: headers must be a dict of str -> str"},
        {refusal(parse_str_pairs(evaluate("{'a': 'b', 'c': 1}").get(), "vars")),
         "TypeError: 'int' object is not an instance of 'str'"},
        {refusal(parse_str_pairs(evaluate("{1: 'b'}").get(), "vars")),
         "TypeError: 'int' object is not an instance of 'str'"},
        {refusal(parse_str_pairs(evaluate("{'a': None}").get(), "vars")),
         "TypeError: 'None' is not an instance of 'str'"},
    };
    for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

TEST_F(Parsers, SessionTimerMembers) {
    auto timer =
        parse_session_timer(evaluate("{'expires': 1800, 'min_se': 90, 'refresher': 'UAS'}").get());
    // The message after ASSERT_TRUE is built only on failure, so timer is moved from only when the
    // test is about to stop.
    ASSERT_TRUE(timer) << refusal(std::move(timer));
    EXPECT_EQ(timer->expires, 1800u);
    EXPECT_EQ(timer->min_se, 90u);
    ASSERT_TRUE(timer->refresher);
    EXPECT_EQ(*timer->refresher, Refresher::Uas);
    auto empty = parse_session_timer(evaluate("{}").get());
    ASSERT_TRUE(empty);
    // An empty dict leaves every member unset, so to_value serialises to an empty object.
    EXPECT_EQ(empty->to_value().dump(), "{}");
}

TEST_F(Parsers, SessionTimerRefusals) {
    // Keys are matched exactly, so 'Expires' is refused by name; a non-integer value gives
    // Python's own integer-conversion TypeError.
    const std::pair<const char*, std::string> cases[] = {
        {"[1]",
         "TypeError: session_timer must be a dict: {\"expires\", \"min_se\", \"refresher\"}"},
        {"{'Expires': 1}",
         "ValueError: session_timer takes expires, min_se and refresher, not \"Expires\""},
        {"{'refresher': 'uax'}",
         "ValueError: session_timer refresher must be \"uac\", \"uas\" or \"b2bua\", not \"uax\""},
        {"{'expires': None}", "TypeError: 'NoneType' object cannot be interpreted as an integer"},
        {"{'min_se': 'x'}", "TypeError: 'str' object cannot be interpreted as an integer"},
        {"{1: 2}", "TypeError: 'int' object is not an instance of 'str'"},
    };
    for (const auto& [expression, expected] : cases)
        EXPECT_EQ(refusal(parse_session_timer(evaluate(expression).get())), expected) << expression;
    // A negative number or one past the 32-bit unsigned maximum raises OverflowError; only the
    // prefix is compared.
    for (const char* out_of_range : {"{'expires': -1}", "{'min_se': 4294967296}"})
        EXPECT_TRUE(refusal(parse_session_timer(evaluate(out_of_range).get()))
                        .starts_with("OverflowError:"))
            << out_of_range;
}

struct MediaCase {
    const char* name;
    bool media;
    std::optional<std::string> profile, ws_uri, sdp, body, content_type;
    std::string outcome;
};

// Flattens whichever OriginateMedia alternative was chosen into one line, using - for an unset
// profile or ws_uri, so each case's outcome is a single string.
std::string plan_name(const OriginateMedia& plan) {
    struct Visitor {
        std::string operator()(const OriginateMedia::Anchored& anchored) const {
            return "anchored " + anchored.profile.value_or("-") + " " +
                   anchored.ws_uri.value_or("-");
        }
        std::string operator()(const OriginateMedia::Sdp& sdp) const { return "sdp " + sdp.offer; }
        std::string operator()(const OriginateMedia::Body& body) const {
            return "body " + body.body + " " + body.content_type;
        }
    };
    return std::visit(Visitor{}, plan.plan);
}

TEST_F(Parsers, MediaPlanDecidesInOrder) {
    const std::string two =
        "ValueError: originate takes exactly one media plan: media=True, sdp=... "
        "or body=... (content_type goes with body)";
    const std::string none =
        "ValueError: originate needs a media plan: media=True (korvel anchors "
        "the leg), sdp=... or body=...";
    const std::string anchoring =
        "ValueError: originate profile and ws_uri go with media=True, "
        "where korvel anchors the leg";
    // More than one of media, sdp or body, or content_type beside media or sdp, is the "exactly
    // one" error. Nothing chosen, even with content_type or profile, needs a plan. Profile or
    // ws_uri beside sdp or body is the anchoring error. A body alone defaults to application/sdp,
    // and an empty sdp string still counts as sdp.
    const MediaCase cases[] = {
        {"anchored alone", true, {}, {}, {}, {}, {}, "anchored - -"},
        {"anchored shaped", true, "p", "ws://x", {}, {}, {}, "anchored p ws://x"},
        {"anchored with content type", true, {}, {}, {}, {}, "text/plain", two},
        {"anchored with sdp", true, {}, {}, "v=0", {}, {}, two},
        {"body alone", false, {}, {}, {}, "b", {}, "body b application/sdp"},
        {"body with type", false, {}, {}, {}, "b", "text/plain", "body b text/plain"},
        {"empty sdp", false, {}, {}, "", {}, {}, "sdp "},
        {"sdp with body", false, {}, {}, "v=0", "b", {}, two},
        {"sdp with content type", false, {}, {}, "v=0", {}, "text/plain", two},
        {"content type alone", false, {}, {}, {}, {}, "text/plain", none},
        {"profile alone", false, "p", {}, {}, {}, {}, none},
        {"sdp with profile", false, "p", {}, "v=0", {}, {}, anchoring},
        {"body with ws_uri", false, {}, "ws://x", {}, "b", {}, anchoring},
    };
    for (const auto& c : cases) {
        auto plan = parse_media_plan(c.media, c.profile, c.ws_uri, c.sdp, c.body, c.content_type);
        // A refusal is described into the same kind of string as a plan, so both kinds of outcome
        // compare alike.
        EXPECT_EQ(plan ? plan_name(*plan) : describe(std::move(plan).error()), c.outcome) << c.name;
    }
}

}  // namespace
}  // namespace korvel::control::python
