/*
 * Checks the client's error type: the display text of each kind, which kind carries which data,
 * the short duration format that timeouts print, and how WebSocket, JSON and Result failures map
 * onto it. Each test builds errors through the named constructors or the from_* converters and
 * compares fmt(), kind() and the accessors against fixed values.
 */
#include "korvel/control/error.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <limits>
#include <string>
#include <vector>

namespace korvel::control {
namespace {

// Each constructor has a fixed prefix. Text passed in is copied after it as given, braces and
// quotes included, and an empty reason leaves the text ending in ": ".
TEST(ClientErrorText, EveryVariantHasItsDisplayText) {
    // One error paired with the exact text fmt() must produce.
    struct Case {
        ClientError error;
        std::string_view text;
    };
    // The two timeout cases use format_duration_short: 10000 ms prints as "10s" and 250 ms as
    // "250ms".
    const std::vector<Case> cases{
        {ClientError::rejected(ControlErrorCode::NotFound, "no such channel"),
         "control command rejected (NotFound): no such channel"},
        {ClientError::rejected(ControlErrorCode::NotFound, ""),
         "control command rejected (NotFound): "},
        {ClientError::rejected(ControlErrorCode::UnsupportedVersion, "v9 {}"),
         "control command rejected (UnsupportedVersion): v9 {}"},
        {ClientError::unauthorized(401), "unauthorized: the control token was rejected (HTTP 401)"},
        {ClientError::unauthorized(503), "unauthorized: the control token was rejected (HTTP 503)"},
        {ClientError::handshake("bad hello reply: missing field `app`"),
         "handshake failed: bad hello reply: missing field `app`"},
        {ClientError::closed(), "control connection is closed"},
        {ClientError::timeout(Duration::from_millis(10'000)),
         "timed out awaiting a reply after 10s"},
        {ClientError::timeout(Duration::from_millis(250)),
         "timed out awaiting a reply after 250ms"},
        {ClientError::websocket("accept: boom"), "websocket error: accept: boom"},
        {ClientError::serialization("\"quoted\""), "serialization error: \"quoted\""},
        {ClientError::config("bind 1.2.3.4:0: nope"), "configuration error: bind 1.2.3.4:0: nope"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.fmt(), c.text);
    }
}

// code() holds a value only for Rejected. http_status() and duration() return the data given to
// unauthorized() and timeout().
TEST(ClientErrorData, OnlyRejectedCarriesACode) {
    const auto rejected = ClientError::rejected(ControlErrorCode::UnsupportedVersion, "m");
    EXPECT_EQ(rejected.kind(), ClientError::Kind::Rejected);
    EXPECT_EQ(rejected.code(), ControlErrorCode::UnsupportedVersion);
    EXPECT_EQ(rejected.text(), "m");

    // One error of every other kind; each must report no code.
    for (const auto& error :
         {ClientError::unauthorized(401), ClientError::handshake("h"), ClientError::closed(),
          ClientError::timeout(Duration{1, 0}), ClientError::websocket("w"),
          ClientError::serialization("s"), ClientError::config("c")}) {
        // fmt() is streamed into the failure message, so a failing kind is named in the output.
        EXPECT_EQ(error.code(), std::nullopt) << error.fmt();
    }
    EXPECT_EQ(ClientError::unauthorized(403).http_status(), 403);
    // Duration{2, 5} is 2 seconds plus 5 nanoseconds, and it comes back whole, not rounded to a
    // coarser unit.
    EXPECT_EQ(ClientError::timeout(Duration{2, 5}).duration(), (Duration{2, 5}));
}

// The unit is the largest one in which the value is at least 1: 1 500 ns becomes "1.5µs" but 999
// ns stays "999ns". Trailing zeros are dropped from the fraction. Zero prints as "0ns", and the
// largest seconds value prints in full without overflow.
TEST(DurationShortForm, WritesTheLargestUnitWithTrimmedFraction) {
    struct Case {
        Duration duration;
        std::string_view text;
    };
    const std::vector<Case> cases{
        {Duration::from_millis(10'000), "10s"},
        {Duration::from_millis(1'500), "1.5s"},
        {Duration::from_millis(1'250), "1.25s"},
        {Duration::from_millis(1'001), "1.001s"},
        {Duration::from_millis(1'000), "1s"},
        {Duration::from_millis(250), "250ms"},
        {Duration::from_millis(1), "1ms"},
        {Duration::from_millis(0), "0ns"},
        {Duration{1, 1}, "1.000000001s"},
        {Duration{0, 1'000'001}, "1.000001ms"},
        {Duration{0, 999'999'999}, "999.999999ms"},
        {Duration{0, 1'500}, "1.5\u00b5s"},
        {Duration{0, 1'000}, "1\u00b5s"},
        {Duration{0, 999}, "999ns"},
        {Duration{std::numeric_limits<std::uint64_t>::max(), 0}, "18446744073709551615s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_duration_short(c.duration), c.text);
    }
}

// Milliseconds split into whole seconds and the remainder in nanoseconds. The maximum input gives
// 18446744073709551 s and 615 ms, stored as 615000000 ns.
TEST(DurationFromMillis, SplitsIntoSecondsAndNanos) {
    EXPECT_EQ(Duration::from_millis(0), (Duration{0, 0}));
    EXPECT_EQ(Duration::from_millis(1'500), (Duration{1, 500'000'000}));
    EXPECT_EQ(Duration::from_millis(999), (Duration{0, 999'000'000}));
    EXPECT_EQ(Duration::from_millis(std::numeric_limits<std::uint64_t>::max()),
              (Duration{18'446'744'073'709'551, 615'000'000}));
}

// A closed WebSocket maps to closed(). upgrade_declined maps to unauthorized() only when an HTTP
// status is passed with it; without one it falls back to a plain WebSocket error.
TEST(ClientErrorFromWsError, ClosedUnauthorizedOrWebSocket) {
    namespace websocket = boost::beast::websocket;
    EXPECT_EQ(ClientError::from_ws_error(websocket::error::closed), ClientError::closed());

    for (std::uint16_t status : {401, 403, 404, 500, 503}) {
        const auto error = ClientError::from_ws_error(websocket::error::upgrade_declined, status);
        EXPECT_EQ(error, ClientError::unauthorized(status));
    }

    // Includes upgrade_declined with no status, to show that the status argument is what selects
    // Unauthorized.
    const std::vector<boost::system::error_code> others{
        boost::asio::error::connection_refused, boost::asio::error::connection_reset,
        websocket::error::buffer_overflow,      boost::beast::http::error::bad_version,
        websocket::error::upgrade_declined,
    };
    for (const auto& code : others) {
        // The text of the resulting WebSocket error is the error_code's message(), and fmt() puts
        // the fixed prefix in front of it.
        const auto error = ClientError::from_ws_error(code);
        EXPECT_EQ(error.kind(), ClientError::Kind::WebSocket) << code.message();
        EXPECT_EQ(error.text(), code.message());
        EXPECT_EQ(error.fmt(), "websocket error: " + code.message());
    }
}

// A JSON layer error becomes a Serialization error that keeps the layer's message as its text.
TEST(ClientErrorFromJsonError, IsSerializationWithTheLayerText) {
    const auto error = ClientError::from_json_error(JsonError{"invalid UTF-8 byte at index 1"});
    EXPECT_EQ(error.kind(), ClientError::Kind::Serialization);
    EXPECT_EQ(error.fmt(), "serialization error: invalid UTF-8 byte at index 1");
}

TEST(ClientErrorResult, ValueOfAFailureThrowsTheError) {
    // A Result is built directly from a ClientError, so it holds a failure.
    Result<int> failed = ClientError::closed();
    try {
        (void)failed.value();
        // Reached only if value() returned instead of throwing.
        FAIL() << "value() of a failure returned";
    } catch (const ClientErrorException& thrown) {
        // what() on the thrown exception gives the same text as fmt() on the error, and error()
        // returns an equal ClientError.
        EXPECT_STREQ(thrown.what(), "control connection is closed");
        EXPECT_EQ(thrown.error(), ClientError::closed());
    }
}

}  // namespace
}  // namespace korvel::control
