// The quick walk over plain JSON against nlohmann's parser: for every text it reads, a
// handler must hear exactly what the parser tells it, up to the same refusal; every text it
// cannot read so must be left to the parser.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/control/wire/json.hpp"
#include "wire/plain_json.hpp"
#include "wire/value_builder.hpp"

namespace korvel::control {
namespace {

// Writes down every event, with the bracket marks the walk gives; refuses the event
// numbered `refuse_at`, if any.
class RecordingSax : public wire_detail::JsonSaxTypes {
  public:
    // `read_up_to` points at the pointer the walk moves as it reads, and `start` at the text's
    // first byte, so each bracket event can be marked with its offset. With no `read_up_to`, as in
    // the parser's run, no marks are added.
    explicit RecordingSax(std::optional<std::size_t> refuse_at = std::nullopt,
                          const char* const* read_up_to = nullptr, const char* start = nullptr)
        : refuse_at_(refuse_at), read_up_to_(read_up_to), start_(start) {}

    bool null() { return note("null"); }
    bool boolean(bool value) { return note(value ? "true" : "false"); }
    bool number_integer(number_integer_t value) { return note("int " + std::to_string(value)); }
    bool number_unsigned(number_unsigned_t value) {
        return note("unsigned " + std::to_string(value));
    }
    // Float events record the number's source text, so both sides must report the same spelling,
    // not just the same value.
    bool number_float(number_float_t, const string_t& text) { return note("float " + text); }
    bool string(string_t& value) { return note("string " + value); }
    bool binary(binary_t&) { return note("binary"); }
    bool start_object(std::size_t size) { return note(marked("{", size)); }
    bool key(string_t& name) { return note("key " + name); }
    bool end_object() { return note(marked("}", 0)); }
    bool start_array(std::size_t size) { return note(marked("[", size)); }
    bool end_array() { return note(marked("]", 0)); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return note("error");
    }

    std::vector<std::string> events;

  private:
    // A zero size is left out and any other size is printed as a signed number, so both sides must
    // pass the same size for an event to match. The mark, when asked for, is how many bytes the
    // walk had read.
    std::string marked(std::string event, std::size_t size) {
        if (size != 0) event += " " + std::to_string(static_cast<long long>(size));
        if (read_up_to_ != nullptr) event += " @" + std::to_string(*read_up_to_ - start_);
        return event;
    }

    bool note(std::string event) {
        events.push_back(std::move(event));
        // Refuses the event whose zero-based index equals `refuse_at`. With refuse_at 0 the first
        // event returns false and every other event returns true; with no refuse_at, nothing is
        // refused.
        return !refuse_at_ || events.size() != *refuse_at_ + 1;
    }

    std::optional<std::size_t> refuse_at_;
    const char* const* read_up_to_;
    const char* start_;
};

struct ParserRun {
    std::vector<std::string> events;
    bool accepted = false;
};

// `accepted` is false both when the text is malformed and when the handler refused an event.
ParserRun parse_with_nlohmann(std::string_view text, std::optional<std::size_t> refuse_at) {
    RecordingSax sax(refuse_at);
    ParserRun run;
    run.accepted = Json::sax_parse(text.begin(), text.end(), &sax);
    run.events = std::move(sax.events);
    return run;
}

// The bracket marks must be where the parser has read to: just past the bracket.
std::vector<std::string> bracket_marks_expected(std::string_view text,
                                                const std::vector<std::string>& events) {
    // Events are matched to the text in order, and each bracket event takes the next occurrence of
    // its character at or after `from`. For {"a":[]} the object start is found at 0 and marked @1,
    // and the key moves `from` past its closing quote to 4. The array start is then found at 5 and
    // gets @6, its end gets @7 and the object end @8.
    std::vector<std::string> marked;
    std::size_t from = 0;
    for (const auto& event : events) {
        if (event.starts_with("{") || event.starts_with("}") || event.starts_with("[") ||
            event.starts_with("]")) {
            const auto at = text.find(event[0], from);
            from = at + 1;
            marked.push_back(event + " @" + std::to_string(at + 1));
        } else {
            if (event.starts_with("string ") || event.starts_with("key ")) {
                // Skip the string's own text, which may hold brackets.
                const auto open = text.find('"', from);
                auto close = open + 1;
                while (text[close] != '"') close += text[close] == '\\' ? 2 : 1;
                from = close + 1;
            }
            // Number and literal events hold no brackets and leave `from` where it was.
            marked.push_back(event);
        }
    }
    return marked;
}

// Texts the walk must read itself.
const std::vector<std::string> plain_texts = {
    R"({"type":"event","event":"ChannelDtmfReceived","channel":"c-1","payload":{"digit":"1","duration_ms":120}})",
    R"({"type":"reply","id":"c-7","status":"ok","result":{"a":[1,-2,true,false,null,{}],"b":[]}})",
    " \t\r\n{ \"a\" : [ 1 , 2 ] , \"b\" : { } } \n",
    R"([])",
    R"({})",
    R"("just a string")",
    R"(0)",
    R"(-0)",
    R"([999999999999999999,-999999999999999999,0,7])",
    "{\"name\":\"Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x93\x9e \xed\x9f\xbf \xef\xbf\xbf "
    "\xf4\x8f\xbf\xbf\"}",
    R"({"escapes":"a\"b\\c\/d\be\ff\ng\rh\ti"})",
    R"({"a":"x","a":"y"})",
    R"({"brackets":"{[]}","more":["]","}"]})",
    R"([[[[[[[[[[[[[[[[[[[[{"deep":[[[]]]}]]]]]]]]]]]]]]]]]]]])",
};

// Texts the walk must leave to the parser, valid or not.
const std::vector<std::string> parser_texts = {
    "",
    "   ",
    R"({"a":1.5})",
    R"({"a":1e3})",
    R"({"a":-2E-1})",
    R"({"a":1234567890123456789})",
    R"({"a":18446744073709551616})",
    R"({"a":"\u00e9"})",
    R"({"a":"\x"})",
    R"({"a":01})",
    R"({"a":-})",
    R"({"a":1,})",
    R"([1,])",
    R"({"a" 1})",
    R"({"a":tru})",
    R"({"a":truex})",
    R"({"a":1} x)",
    R"({"a":1}{})",
    R"({"a":1)",
    R"({"a":"open)",
    R"({a:1})",
    "\xef\xbb\xbf{}",
    "{\"a\":\"\x01\"}",
    "{\"a\":\"\xc0\x80\"}",
    "{\"a\":\"\xc1\xbf\"}",
    "{\"a\":\"\xe0\x9f\xbf\"}",
    "{\"a\":\"\xed\xa0\x80\"}",
    "{\"a\":\"\xf0\x8f\xbf\xbf\"}",
    "{\"a\":\"\xf4\x90\x80\x80\"}",
    "{\"a\":\"\xf5\x80\x80\x80\"}",
    "{\"a\":\"\xe2\x82\"}",
    "{\"a\":\"\x80\"}",
    std::string(200, '[') + std::string(200, ']'),
};

TEST(PlainJson, AWalkedTextGivesTheParsersEventsAndMarks) {
    for (const auto& text : plain_texts) {
        SCOPED_TRACE(text);
        const char* read_up_to = nullptr;
        RecordingSax sax(std::nullopt, &read_up_to, text.data());
        ASSERT_EQ(scan_plain_json(text, sax, &read_up_to), PlainScan::Done);
        const auto parsed = parse_with_nlohmann(text, std::nullopt);
        ASSERT_TRUE(parsed.accepted);
        EXPECT_EQ(sax.events, bracket_marks_expected(text, parsed.events));
    }
}

TEST(PlainJson, ARefusalStopsTheWalkWhereItStopsTheParser) {
    for (const auto& text : plain_texts) {
        // Each index, from the first to the last event the parser gives, is refused in turn. Both
        // sides must stop at the same event with the same record.
        const auto all = parse_with_nlohmann(text, std::nullopt).events.size();
        for (std::size_t refuse_at = 0; refuse_at < all; ++refuse_at) {
            SCOPED_TRACE(text + " refusing event " + std::to_string(refuse_at));
            RecordingSax sax(refuse_at);
            ASSERT_EQ(scan_plain_json(text, sax), PlainScan::Refused);
            const auto parsed = parse_with_nlohmann(text, refuse_at);
            EXPECT_FALSE(parsed.accepted);
            EXPECT_EQ(sax.events, parsed.events);
        }
    }
}

// Strings are read a word at a time: a byte that ends the plain run must be seen wherever it
// falls in the word, and after it.
TEST(PlainJson, AStringsSpecialBytesAreSeenAtEveryPlaceInAWord) {
    struct Insert {
        std::string bytes;
        // `plain` marks bytes the walk must read itself; the others must make it give up.
        bool plain;
    };
    const std::vector<Insert> inserts = {
        {R"(\")", true},
        {R"(\\)", true},
        {R"(\n)", true},
        {"\xc3\xa9", true},
        {"\xf0\x9f\x93\x9e", true},
        {"\x01", false},
        {"\x1f", false},
        {"\x80", false},
        {"\xc3", false},
    };
    for (const auto& insert : inserts) {
        for (std::size_t before = 0; before < 18; ++before) {
            for (const std::size_t after : {0, 1, 7, 8, 9}) {
                // The string holds `before` letters, then the insert, then `after` tildes, and a
                // second string follows. A walk that loses its place after the insert would show
                // up in the events for tail.
                const std::string text = "[\"" + std::string(before, 'a') + insert.bytes +
                                         std::string(after, '~') + "\",\"tail\"]";
                SCOPED_TRACE(text);
                RecordingSax sax;
                const auto scanned = scan_plain_json(text, sax);
                if (!insert.plain) {
                    // Each of these texts is invalid JSON, so only the result is checked.
                    EXPECT_EQ(scanned, PlainScan::Unsupported);
                    continue;
                }
                ASSERT_EQ(scanned, PlainScan::Done);
                EXPECT_EQ(sax.events, parse_with_nlohmann(text, std::nullopt).events);
            }
        }
    }
}

TEST(PlainJson, EveryOtherTextIsLeftToTheParser) {
    for (const auto& text : parser_texts) {
        SCOPED_TRACE(text);
        RecordingSax sax;
        EXPECT_EQ(scan_plain_json(text, sax), PlainScan::Unsupported);
        // Whatever was heard before giving up was heard from the parser too.
        const auto parsed = parse_with_nlohmann(text, std::nullopt);
        // The size check comes first, so std::equal never reads past the end of the parser's
        // events.
        ASSERT_LE(sax.events.size(), parsed.events.size());
        EXPECT_TRUE(std::equal(sax.events.begin(), sax.events.end(), parsed.events.begin()));
    }
}

}  // namespace
}  // namespace korvel::control
