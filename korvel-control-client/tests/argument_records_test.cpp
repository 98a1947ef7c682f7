/*
 * Checks how the verb argument records turn into control-command JSON, and how their word-valued
 * enums parse from text. Encoding tests build each record, or let it insert its options into a
 * base argument object, and compare the compact dump against the exact expected text. Parse tests
 * feed each enum's parse() a string and compare both the parsed value and its value() against the
 * expected one, or expect no value. The blob cases also check the base64 text against OpenSSL's
 * EVP_EncodeBlock for every prefix length of a long byte run.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "korvel/control/verbs/dial.hpp"
#include "korvel/control/verbs/header_list.hpp"
#include "korvel/control/verbs/media.hpp"
#include "korvel/control/verbs/originate.hpp"
#include "korvel/control/verbs/recording.hpp"
#include "korvel/control/verbs/route.hpp"

namespace korvel::control {
namespace {

// Largest unsigned 32-bit value, used to show that a timeout at the top of its range is written as
// a whole integer.
constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();
// Largest unsigned 64-bit value. It only survives the dump exactly if it is stored as an unsigned
// integer, so any conversion to double on the way would change its digits.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
// Most negative signed 64-bit value, used to show a signed field keeps its sign and full
// magnitude.
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

// Compared as compact text: keys come out sorted, and an integer that slipped into a
// floating-point number would show as one.
struct EncodingCase {
    // Label passed to SCOPED_TRACE so a failing case is named in the test output.
    std::string_view name;
    // JSON built by the code under test.
    Json value;
    // Exact compact text the dump must equal, including key order.
    std::string_view expected;
};

// Runs every case even after a failure, since EXPECT_EQ does not stop the loop.
void expect_encodings(const std::vector<EncodingCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // dump() with no indent argument gives the compact form with no spaces, which is what the
        // expected strings are written in.
        EXPECT_EQ(c.value.dump(), c.expected);
    }
}

// Returns the arguments after the options have added their members. args is a by-value parameter,
// so each call works on its own copy of the base and cases cannot leak members into each other.
template <class Options>
Json inserted(const Options& options, Json args = Json::object()) {
    // insert_into adds members to the object it is given and leaves the members already there, as
    // the DialOptions cases show with "targets".
    options.insert_into(args);
    return args;
}

// pairs_to_object keeps one member per name and the last pair of that name sets the value, so {X-A
// first, X-B, X-A second} yields X-A = "second". Names are matched case-sensitively and an empty
// value is still written.
TEST(HeaderList, LaterPairOfTheSameNameWins) {
    expect_encodings({
        {"empty list", pairs_to_object({}), "{}"},
        {"distinct names", pairs_to_object({{"X-B", "2"}, {"X-A", "1"}}),
         R"({"X-A":"1","X-B":"2"})"},
        {"repeated name", pairs_to_object({{"X-A", "first"}, {"X-B", "b"}, {"X-A", "second"}}),
         R"({"X-A":"second","X-B":"b"})"},
        {"names differing in case stay apart", pairs_to_object({{"X-A", "1"}, {"x-a", "2"}}),
         R"({"X-A":"1","x-a":"2"})"},
        {"empty value", pairs_to_object({{"X-A", ""}}), R"({"X-A":""})"},
    });
}

// A RouteTarget is written as the bare URI string only when no other member is set. Empty headers
// and a false reroute flag count as unset, but a timeout of 0 is a set value and forces the object
// form.
TEST(RouteTarget, BareUriOnlyWhenNothingElseIsSet) {
    expect_encodings({
        {"uri alone", RouteTarget{.uri = "sip:a@b"}.to_value(), R"("sip:a@b")"},
        {"empty headers and flag false",
         RouteTarget{.uri = "sip:a@b", .headers = {}, .reroute_after_progress = false}.to_value(),
         R"("sip:a@b")"},
        {"flag true", RouteTarget{.uri = "sip:a@b", .reroute_after_progress = true}.to_value(),
         R"({"reroute_after_progress":true,"uri":"sip:a@b"})"},
        {"next hop", RouteTarget{.uri = "sip:a@b", .next_hop = "sip:proxy"}.to_value(),
         R"({"next_hop":"sip:proxy","uri":"sip:a@b"})"},
        {"headers, last of a name wins",
         RouteTarget{.uri = "sip:a@b", .headers = {{"X-C", "1"}, {"X-C", "2"}}}.to_value(),
         R"({"headers":{"X-C":"2"},"uri":"sip:a@b"})"},
        {"zero timeout is still a timeout", RouteTarget{.uri = "sip:a@b", .timeout = 0}.to_value(),
         R"({"timeout":0,"uri":"sip:a@b"})"},
        {"everything",
         RouteTarget{.uri = "sip:a@b",
                     .next_hop = "sip:proxy",
                     .headers = {{"X-C", "1"}},
                     .timeout = u32_max,
                     .reroute_after_progress = true}
             .to_value(),
         R"({"headers":{"X-C":"1"},"next_hop":"sip:proxy","reroute_after_progress":true,)"
         R"("timeout":4294967295,"uri":"sip:a@b"})"},
    });
}

// The Uri form of the address collapses to a bare string when nothing else is set, but the Aor
// form always becomes an object with an "aor" member, even with no headers.
TEST(DialTarget, UriAloneIsBareAndAorIsAlwaysAnObject) {
    using Uri = DialTarget::Uri;
    using Aor = DialTarget::Aor;
    expect_encodings({
        {"uri alone", DialTarget{.address = Uri{.uri = "sip:x@y"}}.to_value(), R"("sip:x@y")"},
        {"uri with next hop",
         DialTarget{.address = Uri{.uri = "sip:x@y", .next_hop = "sip:edge"}}.to_value(),
         R"({"next_hop":"sip:edge","uri":"sip:x@y"})"},
        {"uri with headers",
         DialTarget{.address = Uri{.uri = "sip:x@y"}, .headers = {{"X-H", "v"}}}.to_value(),
         R"({"headers":{"X-H":"v"},"uri":"sip:x@y"})"},
        {"aor alone", DialTarget{.address = Aor{.aor = "sip:alice@home"}}.to_value(),
         R"({"aor":"sip:alice@home"})"},
        {"aor with headers, last of a name wins",
         DialTarget{.address = Aor{.aor = "sip:alice@home"},
                    .headers = {{"X-H", "1"}, {"X-H", "2"}}}
             .to_value(),
         R"({"aor":"sip:alice@home","headers":{"X-H":"2"}})"},
    });
}

// Only options that are set appear beside the existing "targets". An empty header list is left
// out, while repeated header names keep the later value, as in pairs_to_object.
TEST(DialOptions, AddsOnlyTheSetOptionsBesideExistingArgs) {
    const Json base = {{"targets", Json::array({"sip:x@y"})}};
    expect_encodings({
        {"nothing set", inserted(DialOptions{}, base), R"({"targets":["sip:x@y"]})"},
        {"empty headers left out", inserted(DialOptions{.headers = {}}, base),
         R"({"targets":["sip:x@y"]})"},
        {"sequential and restricted",
         inserted(DialOptions{.strategy = DialStrategy::Sequential, .privacy = Privacy::Restricted},
                  base),
         R"({"privacy":"restricted","strategy":"sequential","targets":["sip:x@y"]})"},
        {"everything",
         inserted(DialOptions{.strategy = DialStrategy::Parallel,
                              .timeout = u32_max,
                              .headers = {{"X-H", "1"}, {"X-H", "2"}},
                              .profile = "wideband",
                              .from = "sip:me@here",
                              .from_display = "Me",
                              .p_asserted_identity = "sip:real@here",
                              .privacy = Privacy::Allowed},
                  base),
         R"({"from":"sip:me@here","from_display":"Me","headers":{"X-H":"2"},)"
         R"("p_asserted_identity":"sip:real@here","privacy":"allowed","profile":"wideband",)"
         R"("strategy":"parallel","targets":["sip:x@y"],"timeout":4294967295})"},
    });
}

// Each media plan writes only its own members. Anchored always writes "media":true plus any
// profile or ws_uri. Sdp writes its offer under "sdp". Body always writes both body and
// content_type, even when both are empty.
TEST(OriginateMedia, WritesEachPlanWithItsMembers) {
    using Anchored = OriginateMedia::Anchored;
    using Sdp = OriginateMedia::Sdp;
    using Body = OriginateMedia::Body;
    expect_encodings({
        {"anchored alone", inserted(OriginateMedia{Anchored{}}), R"({"media":true})"},
        {"anchored and shaped",
         inserted(OriginateMedia{Anchored{.profile = "hd", .ws_uri = "ws://tee"}}),
         R"({"media":true,"profile":"hd","ws_uri":"ws://tee"})"},
        {"sdp offer", inserted(OriginateMedia{Sdp{.offer = "v=0\r\n"}}), R"({"sdp":"v=0\r\n"})"},
        {"body always with its content type",
         inserted(OriginateMedia{Body{.body = "v=0", .content_type = "application/sdp"}}),
         R"({"body":"v=0","content_type":"application/sdp"})"},
        {"empty body and content type still written",
         inserted(OriginateMedia{Body{.body = "", .content_type = ""}}),
         R"({"body":"","content_type":""})"},
    });
}

// An optional that holds a SessionTimer is written even when every member inside it is unset,
// giving an empty object. The unset members of the timer are left out, and a min_se of 0 is kept
// because it is set. Repeated var names behave like headers: the last one wins.
TEST(OriginateOptions, SessionTimerPresentButEmptyIsAnEmptyObject) {
    expect_encodings({
        {"nothing set", inserted(OriginateOptions{}), "{}"},
        {"empty headers and vars left out", inserted(OriginateOptions{.headers = {}, .vars = {}}),
         "{}"},
        {"empty session timer", inserted(OriginateOptions{.session_timer = SessionTimer{}}),
         R"({"session_timer":{}})"},
        {"partial session timer",
         inserted(OriginateOptions{.session_timer = SessionTimer{.min_se = 0}}),
         R"({"session_timer":{"min_se":0}})"},
        {"u64 max timeout", inserted(OriginateOptions{.timeout = u64_max}),
         R"({"timeout":18446744073709551615})"},
        {"everything",
         inserted(OriginateOptions{
             .timeout = 30,
             .headers = {{"X-H", "1"}},
             .vars = {{"lang", "en"}, {"lang", "de"}},
             .from = "sip:me@here",
             .from_display = "Me",
             .to_display = "You",
             .next_hop = "sip:edge",
             .p_asserted_identity = "sip:real@here",
             .on_lost = "hangup",
             .session_timer =
                 SessionTimer{.expires = u32_max, .min_se = 90, .refresher = Refresher::B2bua},
             .privacy = Privacy::Restricted}),
         R"({"from":"sip:me@here","from_display":"Me","headers":{"X-H":"1"},)"
         R"("next_hop":"sip:edge","on_lost":"hangup","p_asserted_identity":"sip:real@here",)"
         R"("privacy":"restricted","session_timer":{"expires":4294967295,"min_se":90,)"
         R"("refresher":"b2bua"},"timeout":30,"to_display":"You","vars":{"lang":"de"}})"},
    });
}

// Only A to Z fold: a byte-wise | 0x20 would turn "\022" into '2', and Unicode case rules
// would turn ſ, İ, ı or a fullwidth letter into the ASCII one.
template <class T>
struct ParseCase {
    // Input handed to T::parse. It is a string_view, so embedded NULs and non-ASCII bytes reach
    // the parser unchanged.
    std::string_view text;
    // The value parse must return, or nullopt when the text must be refused.
    std::optional<T> expected;
};

template <class T>
void expect_parses(const std::vector<ParseCase<T>>& cases) {
    // All cases in the vector run in one loop, so the trace is what tells a failing case apart.
    for (const auto& c : cases) {
        // PrintToString shows the text as an escaped literal, so a case with a NUL or control byte
        // is still legible in the output.
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        const auto parsed = T::parse(c.text);
        // A mismatch in whether a value came back is fatal. It returns from this helper and the
        // remaining cases are skipped, so *c.expected is never read from an empty optional.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (parsed) {
            EXPECT_EQ(*parsed, *c.expected);
            // Also compares the value() of both results, so the check covers that accessor as well
            // as equality.
            EXPECT_EQ(parsed->value(), c.expected->value());
        }
    }
}

// Letters match in any mix of ASCII case, but surrounding blanks, a missing or extra letter, a
// long s and a trailing NUL all refuse the text. The NUL case passes an explicit length of 9 so
// the string_view holds the NUL instead of stopping before it.
TEST(DialStrategy, ParsesAnyAsciiCaseWithoutTrimming) {
    expect_parses<DialStrategy>({
        {"parallel", DialStrategy::Parallel},
        {"PARALLEL", DialStrategy::Parallel},
        {"Parallel", DialStrategy::Parallel},
        {"sEqUeNtIaL", DialStrategy::Sequential},
        {"", std::nullopt},
        {" parallel", std::nullopt},
        {"parallel ", std::nullopt},
        {"paralle", std::nullopt},
        {"parallels", std::nullopt},
        {"ſequential", std::nullopt},
        {std::string_view("parallel\0", 9), std::nullopt},
    });
}

// Digits take part in the match, so "B2BUA" and "b2Bua" both give B2bua. A control byte where the
// digit should be, or a non-ASCII accented letter, is refused.
TEST(Refresher, ParsesAnyAsciiCaseWithoutTrimming) {
    expect_parses<Refresher>({
        {"uac", Refresher::Uac},
        {"UAS", Refresher::Uas},
        {"B2BUA", Refresher::B2bua},
        {"b2Bua", Refresher::B2bua},
        {"", std::nullopt},
        {"ua", std::nullopt},
        {"uacs", std::nullopt},
        {"b2bu", std::nullopt},
        {"b2buaa", std::nullopt},
        {"B\022BUA", std::nullopt},
        {"uÁc", std::nullopt},
        {" uas", std::nullopt},
    });
}

// Dotted and dotless i are refused, so "İNGRESS" and "ıngress" do not fold to the ASCII word.
TEST(RecordDirection, ParsesAnyAsciiCaseWithoutTrimming) {
    expect_parses<RecordDirection>({
        {"ingress", RecordDirection::Ingress},
        {"EGRESS", RecordDirection::Egress},
        {"BOTH", RecordDirection::Both},
        {"Both", RecordDirection::Both},
        {"", std::nullopt},
        {" both", std::nullopt},
        {"both ", std::nullopt},
        {"in", std::nullopt},
        {"İNGRESS", std::nullopt},
        {"ıngress", std::nullopt},
    });
}

// A digit count such as "2" is not accepted in place of the word, and a fullwidth letter is
// refused even though it looks like the ASCII one.
TEST(AudioChannels, ParsesAnyAsciiCaseWithoutTrimming) {
    expect_parses<AudioChannels>({
        {"mono", AudioChannels::Mono},
        {"STEREO", AudioChannels::Stereo},
        {"Mono", AudioChannels::Mono},
        {"", std::nullopt},
        {"2", std::nullopt},
        {"mono ", std::nullopt},
        {"ſtereo", std::nullopt},
        {"ＭONO", std::nullopt},
    });
}

// Unlike the other enums, Privacy does not fold case: only the lower-case words parse, so
// "Restricted" and "ALLOWED" give nullopt.
TEST(Privacy, MatchesOnlyTheExactLowerCaseWords) {
    expect_parses<Privacy>({
        {"allowed", Privacy::Allowed},
        {"restricted", Privacy::Restricted},
        {"Restricted", std::nullopt},
        {"ALLOWED", std::nullopt},
        {"allowed ", std::nullopt},
        {"", std::nullopt},
    });
}

PlaySource blob(std::string_view bytes) {
    // Copies each byte of the view into the vector, so a view with embedded NULs yields a blob
    // with those zero bytes.
    return PlaySource{PlaySource::Blob{std::vector<std::uint8_t>(bytes.begin(), bytes.end())}};
}

// Each variant writes one member named after its kind. Blobs are base64 text with '=' padding, and
// the "+/+/" case shows the standard alphabet's '+' and '/' characters rather than the URL-safe
// ones.
TEST(PlaySource, WritesTheOneMemberOfItsVariant) {
    expect_encodings({
        {"file", inserted(PlaySource{PlaySource::File{"welcome.wav"}}),
         R"({"file":"welcome.wav"})"},
        {"db id zero", inserted(PlaySource{PlaySource::DbId{0}}), R"({"db_id":0})"},
        {"db id u64 max", inserted(PlaySource{PlaySource::DbId{u64_max}}),
         R"({"db_id":18446744073709551615})"},
        {"empty blob", inserted(blob("")), R"({"blob":""})"},
        {"one byte", inserted(blob("f")), R"({"blob":"Zg=="})"},
        {"two bytes", inserted(blob("fo")), R"({"blob":"Zm8="})"},
        {"three bytes", inserted(blob("foo")), R"({"blob":"Zm9v"})"},
        {"four bytes", inserted(blob("foob")), R"({"blob":"Zm9vYg=="})"},
        {"six bytes", inserted(blob("foobar")), R"({"blob":"Zm9vYmFy"})"},
        {"standard alphabet, not url-safe", inserted(blob("\xfb\xff\xbf")), R"({"blob":"+/+/"})"},
        {"zero bytes", inserted(blob(std::string_view("\0\0", 2))), R"({"blob":"AAA="})"},
    });
}

TEST(PlaySource, BlobMatchesAReferenceBase64OverEveryByteAndLength) {
    std::vector<std::uint8_t> bytes;
    // 167 is odd, so i * 167 + 13 taken mod 256 visits all 256 byte values once in every 256
    // steps. The 770 bytes therefore hold each value three times plus two more.
    for (int i = 0; i < 3 * 256 + 2; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 167 + 13));
    // Every prefix length from 0 to 770 is tried, which covers all three remainders of length
    // modulo 3 and so every padding case.
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
        SCOPED_TRACE(length);
        std::vector<std::uint8_t> prefix(bytes.begin(), bytes.begin() + length);
        // Four output characters for each started group of three bytes, plus one for the NUL that
        // EVP_EncodeBlock writes. For example, length 4 gives (4 + 2) / 3 * 4 + 1 = 9: eight
        // characters and the terminator.
        std::string reference((length + 2) / 3 * 4 + 1, '\0');
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(reference.data()),
                                            prefix.data(), static_cast<int>(length));
        // EVP_EncodeBlock returns the count without the NUL, so the resize drops the terminator
        // before the comparison.
        reference.resize(static_cast<std::size_t>(written));
        const Json args = inserted(PlaySource{PlaySource::Blob{prefix}});
        ASSERT_EQ(args.at("blob").get<std::string>(), reference);
    }
}

// A set option is written even at zero or as an empty string, as duration_ms = 0 and to_tag = ""
// show. u64 max values come out as exact integers.
TEST(PlayOptions, AddsOnlyTheSetOptions) {
    const Json file = {{"file", "a.wav"}};
    expect_encodings({
        {"nothing set", inserted(PlayOptions{}, file), R"({"file":"a.wav"})"},
        {"repeat and to tag", inserted(PlayOptions{.repeat = 2, .to_tag = "t1"}, file),
         R"({"file":"a.wav","repeat":2,"to_tag":"t1"})"},
        {"everything at u64 max",
         inserted(
             PlayOptions{.repeat = u64_max, .start_ms = u64_max, .duration_ms = 0, .to_tag = ""},
             file),
         R"({"duration_ms":0,"file":"a.wav","repeat":18446744073709551615,)"
         R"("start_ms":18446744073709551615,"to_tag":""})"},
    });
}

// volume_dbm0 is signed and written with its sign, from -10 up to both i64 extremes. The unsigned
// durations beside it keep their full u64 range.
TEST(DtmfOptions, WritesSignedVolumeExactly) {
    const Json digits = {{"digits", "12#"}};
    expect_encodings({
        {"nothing set", inserted(DtmfOptions{}, digits), R"({"digits":"12#"})"},
        {"negative volume", inserted(DtmfOptions{.volume_dbm0 = -10}, digits),
         R"({"digits":"12#","volume_dbm0":-10})"},
        {"zero volume", inserted(DtmfOptions{.volume_dbm0 = 0}, digits),
         R"({"digits":"12#","volume_dbm0":0})"},
        {"extremes",
         inserted(DtmfOptions{.duration_ms = u64_max,
                              .volume_dbm0 = i64_min,
                              .pause_ms = u64_max,
                              .to_tag = "t"},
                  digits),
         R"({"digits":"12#","duration_ms":18446744073709551615,)"
         R"("pause_ms":18446744073709551615,"to_tag":"t","volume_dbm0":-9223372036854775808})"},
        {"i64 max volume",
         inserted(DtmfOptions{.volume_dbm0 = std::numeric_limits<std::int64_t>::max()}, digits),
         R"({"digits":"12#","volume_dbm0":9223372036854775807})"},
    });
}

// to_args builds a fresh object instead of inserting into one, so with nothing set the result is
// just "{}".
TEST(RecordOptions, ToArgsHoldsOnlyTheSetOptions) {
    expect_encodings({
        {"nothing set", RecordOptions{}.to_args(), "{}"},
        {"stereo only", RecordOptions{.channels = AudioChannels::Stereo}.to_args(),
         R"({"channels":"stereo"})"},
        {"everything",
         RecordOptions{.direction = RecordDirection::Both,
                       .channels = AudioChannels::Mono,
                       .max_duration_ms = u64_max,
                       .silence_ms = 0,
                       .path = "/var/rec/a.wav"}
             .to_args(),
         R"({"channels":"mono","direction":"both","max_duration_ms":18446744073709551615,)"
         R"("path":"/var/rec/a.wav","silence_ms":0})"},
    });
}

}  // namespace
}  // namespace korvel::control
