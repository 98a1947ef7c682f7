/*
 * Tests a table-driven record reader. A record type is described by an array of `Field` entries,
 * each giving a name, a presence and a setter, and `read_record` accepts either a JSON object
 * keyed by name or an array in field order. The tests check that both forms fill a record the same
 * way, and that failures produce exact messages of the form "invalid type: …, expected …". They
 * also cover the wording `describe_unexpected` gives each kind of JSON value, and how enumerated
 * names and sequences are read.
 */
#include "wire/record_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::control::record {
namespace {

// Shortens the many `Json::parse` calls in the cases below.
Json parse(std::string_view text) {
    return Json::parse(text);
}

// A record with one member of each presence, defaulted ones on both sides of a
// required one, to show how array positions line up.
struct Probe {
    std::string name;
    std::optional<std::string> label;
    // Defaulted members keep their initializer when absent, so "unset" in an expected value means
    // `note` was not given.
    std::string note = "unset";
    std::uint32_t count = 0;
    std::map<std::string, std::string> tags;

    friend bool operator==(const Probe&, const Probe&) = default;
};

// The order of the entries fixes the array positions: name 0, label 1, note 2, count 3, tags 4.
// The count of entries, 5, appears in the "expected struct Probe with 5 elements" messages.
const std::array<Field<Probe>, 5> probe_fields{{
    {"name", Presence::Required,
     [](const Json& v, Probe& p) { return store(p.name, read_string(v)); }},
    {"label", Presence::Optional,
     [](const Json& v, Probe& p) { return store(p.label, read_optional_string(v)); }},
    {"note", Presence::Defaulted,
     [](const Json& v, Probe& p) { return store(p.note, read_string(v)); }},
    {"count", Presence::Required,
     [](const Json& v, Probe& p) { return store(p.count, read_u32(v)); }},
    {"tags", Presence::Defaulted,
     [](const Json& v, Probe& p) { return store(p.tags, read_string_map(v)); }},
}};

ReadResult<Probe> read_probe(const Json& value) {
    // "Probe" is the struct name quoted in the length and type messages.
    return read_record(value, "Probe", probe_fields);
}

TEST(RecordReader, ObjectAndArrayFormsAgree) {
    struct Case {
        std::string_view text;
        Probe expected;
    };
    // The first case omits every non-required member. The second shows a null `label` reading as
    // empty. The third shows that an unknown key such as `skip` is ignored, even when it holds a
    // `count` of its own, and that key order does not matter. In the array form a trailing
    // defaulted member may be dropped. 4294967295 is the largest u32 and is accepted.
    const std::vector<Case> cases{
        {R"({"count":3,"name":"n"})", {"n", std::nullopt, "unset", 3, {}}},
        {R"({"name":"n","label":null,"count":3})", {"n", std::nullopt, "unset", 3, {}}},
        {R"({"tags":{"b":"2","a":"1"},"note":"x","label":"l","count":0,"name":"","skip":{"count":9}})",
         {"", "l", "x", 0, {{"a", "1"}, {"b", "2"}}}},
        // A defaulted member inside the array still needs its place.
        {R"(["n",null,"x",3])", {"n", std::nullopt, "x", 3, {}}},
        {R"(["n","l","x",4294967295,{"k":"v"}])", {"n", "l", "x", 4294967295U, {{"k", "v"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The error text is streamed only on failure, so a broken case names its own fault.
        auto probe = read_probe(parse(c.text));
        ASSERT_TRUE(probe.has_value()) << probe.error().text;
        EXPECT_EQ(*probe, c.expected);
    }
}

TEST(RecordReader, FailuresNameTheFault) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // Keys are case-sensitive, so `Name` leaves `name` missing. A null is refused for a defaulted
    // member, unlike the optional `label`. An array needs at least four elements, up to the last
    // required `count`, and at most five. Array elements are type-checked by position, as `[5,…]`
    // shows.
    const std::vector<Case> cases{
        {R"({"count":3})", "missing field `name`"},
        {R"({"name":"n"})", "missing field `count`"},
        // Members are looked at in name order before missing ones are reported.
        {R"({"tags":1,"count":"x"})", "invalid type: string \"x\", expected u32"},
        {R"({"Name":"n","count":1})", "missing field `name`"},
        {R"({"name":"n","note":null,"count":1})", "invalid type: null, expected a string"},
        {R"({"name":"n","count":1,"tags":{"k":1}})",
         "invalid type: integer `1`, expected a string"},
        {R"({"name":"n","count":1,"tags":["k"]})", "invalid type: sequence, expected a map"},
        {R"({"name":"n","count":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"name":"n","count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"name":"n","count":1.0})", "invalid type: floating point `1.0`, expected u32"},
        {R"({"name":"n","count":true})", "invalid type: boolean `true`, expected u32"},
        {R"([])", "invalid length 0, expected struct Probe with 5 elements"},
        {R"(["n"])", "invalid length 1, expected struct Probe with 5 elements"},
        {R"(["n",null,"x"])", "invalid length 3, expected struct Probe with 5 elements"},
        {R"(["n",null,"x",1,{},null])", "invalid length 6, expected fewer elements in array"},
        {R"([5,null,"x",1])", "invalid type: integer `5`, expected a string"},
        {R"("n")", "invalid type: string \"n\", expected struct Probe"},
        {R"(7)", "invalid type: integer `7`, expected struct Probe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto probe = read_probe(parse(c.text));
        ASSERT_FALSE(probe.has_value());
        EXPECT_EQ(probe.error().text, c.error);
    }
}

// `describe_unexpected` gives the wording used after "invalid type:" and "invalid value:" in the
// messages above.
TEST(RecordReader, DescribesEveryKindOfValue) {
    struct Case {
        Json value;
        std::string_view text;
    };
    const std::vector<Case> cases{
        {nullptr, "null"},
        {true, "boolean `true`"},
        {false, "boolean `false`"},
        {parse("5"), "integer `5`"},
        {parse("-12"), "integer `-12`"},
        {parse("18446744073709551615"), "integer `18446744073709551615`"},
        {parse("1.0"), "floating point `1.0`"},
        {parse("-0.25"), "floating point `-0.25`"},
        {parse("1e100"), "floating point `1e100`"},
        // A big integer is named as the double it used to be read as.
        {integer_from_digits("18446744073709551616"), "floating point `18446744073709551616.0`"},
        {"plain", "string \"plain\""},
        {"q\"b\\s\n\t\r", "string \"q\\\"b\\\\s\\n\\t\\r\""},
        {std::string("nul\0bell\x07", 9), "string \"nul\\0bell\\u{7}\""},
        {"caf\xc3\xa9", "string \"caf\xc3\xa9\""},
        {Json::array(), "sequence"},
        {Json::object(), "map"},
    };
    for (const auto& c : cases) {
        // `dump()` names the failing value, since the cases carry no trace.
        EXPECT_EQ(describe_unexpected(c.value), c.text) << c.value.dump();
    }
}

// `read_variant` takes a bare string or a single-key object and returns the index of the matching
// name. The name list in its error changes form with the count: one name alone, two joined by
// "or", three or more after "one of".
TEST(RecordReader, EnumeratedMembersListTheExpectedNames) {
    constexpr std::array<std::string_view, 1> one{"only"};
    constexpr std::array<std::string_view, 2> two{"ok", "error"};
    constexpr std::array<std::string_view, 3> three{"a", "b", "c"};
    EXPECT_EQ(read_variant(parse(R"("x")"), one).error().text,
              "unknown variant `x`, expected `only`");
    EXPECT_EQ(read_variant(parse(R"("x")"), two).error().text,
              "unknown variant `x`, expected `ok` or `error`");
    EXPECT_EQ(read_variant(parse(R"({"x":null})"), three).error().text,
              "unknown variant `x`, expected one of `a`, `b`, `c`");

    // "c" is at index 2 of `three`. In object form the key is the name, and the value must be
    // null, which is reported as "unit" when it is anything else.
    EXPECT_EQ(read_variant(parse(R"("c")"), three).value(), 2U);
    EXPECT_EQ(read_variant(parse(R"({"b":null})"), three).value(), 1U);
    EXPECT_EQ(read_variant(parse(R"({"b":{}})"), three).error().text,
              "invalid type: map, expected unit");
    EXPECT_EQ(read_variant(parse(R"(["a"])"), three).error().text,
              "invalid type: sequence, expected string or map");
}

// `read_sequence` applies the element reader to each item in order and stops at the first one that
// fails. In `["a",1,null]` the integer is reported and the null is never reached.
TEST(RecordReader, SequencesFailOnTheirFirstBadElement) {
    auto read = [](std::string_view text) {
        return read_sequence<std::string>(parse(text), read_string);
    };
    EXPECT_EQ(read(R"(["a","b"])").value(), (std::vector<std::string>{"a", "b"}));
    // An empty array gives an empty vector rather than an error.
    EXPECT_TRUE(read("[]").value().empty());
    EXPECT_EQ(read(R"(["a",1,null])").error().text, "invalid type: integer `1`, expected a string");
    EXPECT_EQ(read(R"({"a":"b"})").error().text, "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace korvel::control::record
