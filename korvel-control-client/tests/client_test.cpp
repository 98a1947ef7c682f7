/*
 * Tests the control client end to end against a local test peer. Each connect test starts
 * client.connect() in the background, lets the peer accept the WebSocket upgrade, reads the
 * "hello" command and answers it, then collects the Result with finish(); the order matters
 * because the peer can only answer what the client has sent. Further suites cover URL and token
 * parsing into a connect request, TLS certificate checks, routing commands over a stored session,
 * shutdown, and delivering pushed events to an attached CallRegistry. Diagnostics are read back
 * through a capturing sink.
 */
#include "korvel/control/client.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "korvel/control/calls/call_registry.hpp"
#include "korvel/control/client/connect_request.hpp"
#include "korvel/control/session.hpp"
#include "support/awaited.hpp"
#include "support/capturing_sink.hpp"
#include "support/client_test_support.hpp"
#include "support/recording_handler.hpp"
#include "support/test_peer.hpp"
#include "support/tls_certificates.hpp"

namespace korvel::control {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::accept_and_greet;
using testing::answer_hello;
using testing::client_config;
using testing::closed_by_client;
using testing::finish;
using testing::hello_result;
using testing::PeerOptions;
using testing::read_command;
using testing::reply_error;
using testing::reply_ok;
using testing::start;
using testing::TestPeer;

// IPv6 brackets are stripped from host but kept in host_header; userinfo is dropped; a URL without
// a port gives port nullopt and a host_header without one. Percent escapes are decoded in host but
// kept in host_header. A URL with no path gets target "/", and its query follows, as in "/?q".
TEST(BuildConnectRequest, TakesTheUrlApart) {
    struct Case {
        std::string url;
        std::string host;
        std::optional<std::uint16_t> port;
        std::string host_header;
        std::string target;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:9090/control/ws", "127.0.0.1", 9090, "127.0.0.1:9090", "/control/ws"},
        {"ws://[::1]:9090/a/b?x=1&y=2", "::1", 9090, "[::1]:9090", "/a/b?x=1&y=2"},
        {"wss://user:pw@control.example.com", "control.example.com", std::nullopt,
         "control.example.com", "/"},
        {"ws://h%2Dx:80?q", "h-x", 80, "h%2Dx:80", "/?q"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The token only affects the authorization member, which is always "Bearer " followed by
        // the token.
        auto request = build_connect_request(c.url, "tok");
        ASSERT_TRUE(request.has_value()) << request.error().fmt();
        EXPECT_EQ(request->host, c.host);
        EXPECT_EQ(request->port, c.port);
        EXPECT_EQ(request->host_header, c.host_header);
        EXPECT_EQ(request->target, c.target);
        EXPECT_EQ(request->authorization, "Bearer tok");
        // The requested subprotocol is fixed and does not depend on the URL.
        EXPECT_EQ(request->subprotocol, "korvel-control.v1");
    }
}

// Every refusal is a Config error. A host-less URL is refused, a missing scheme and an
// out-of-range port each have their own reason, and the URL appears in the message in quotes with
// quotes, backslashes and control bytes escaped.
TEST(BuildConnectRequest, RefusesUnusableUrlsAndTokensAsConfig) {
    struct Case {
        std::string url;
        std::string token;
        std::string text;
    };
    const Case cases[] = {
        {"ws:///control/ws", "t",
         "configuration error: invalid control url \"ws:///control/ws\": empty host"},
        {"ws:control", "t", "configuration error: invalid control url \"ws:control\": empty host"},
        {"127.0.0.1:9090", "t",
         "configuration error: invalid control url \"127.0.0.1:9090\": invalid scheme"},
        {"ws://h:99999/", "t",
         "configuration error: invalid control url \"ws://h:99999/\": invalid port number"},
        {"ws://a b/\"\\\n\t\x01", "t",
         "configuration error: invalid control url \"ws://a b/\\\"\\\\\\n\\t\\u{1}\": invalid "
         "domain character"},
        // The URL is checked first.
        {"ws://", "bad\ntoken", "configuration error: invalid control url \"ws://\": empty host"},
        {"ws://h/", "bad\ntoken",
         "configuration error: invalid token header: failed to parse header value"},
        {"ws://h/", "bad\x7f",
         "configuration error: invalid token header: failed to parse header value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto request = build_connect_request(c.url, c.token);
        // Each case must fail, so error() is read only from a failed Result.
        ASSERT_TRUE(request.has_error());
        EXPECT_EQ(request.error().kind(), ClientError::Kind::Config);
        EXPECT_EQ(request.error().fmt(), c.text);
    }
}

// Empty tokens, tabs, non-ASCII bytes and leading or trailing blanks are passed on unchanged. Only
// the bytes refused in the test above, newline and DEL, stop the build.
TEST(BuildConnectRequest, TakesTheTokenAsItIs) {
    for (const std::string token : {"", "a\tb\xc3\xa9", " spaced "}) {
        SCOPED_TRACE(token);
        auto request = build_connect_request("ws://h/", token);
        ASSERT_TRUE(request.has_value()) << request.error().fmt();
        EXPECT_EQ(request->authorization, "Bearer " + token);
    }
}

class ClientConnect : public ::testing::Test {
  protected:
    // The outcome of a connect whose connection a peer with these options accepts.
    Result<std::shared_ptr<Session>> connect_accepted(
        const PeerOptions& options, std::chrono::milliseconds reply_timeout = testing::scaled(5s)) {
        // The peer exists only inside this call, so finish() must collect the outcome before the
        // peer goes away at return.
        TestPeer peer(options);
        Client client(client_config(peer.url(), "secret", reply_timeout));
        // The connect is started before accept() so the peer has an incoming connection to take.
        auto connecting = start(client.connect());
        // EXPECT rather than ASSERT, so the function still reaches finish() and returns the
        // connect's outcome when accept fails.
        EXPECT_TRUE(peer.accept().has_value());
        return finish(connecting);
    }

    // Records the diagnostics emitted during each test so they can be inspected through
    // capture.sink().
    testing::ScopedCapture capture;
};

TEST_F(ClientConnect, OpensWithTheTokenAndSubprotocolThenSaysHello) {
    // An empty token is tried as well as a real one, to check the header is still sent.
    for (const std::string_view token : {"s3cret", ""}) {
        SCOPED_TRACE(token);
        // Cleared on each pass, so the count of "handshake complete" records below belongs to this
        // iteration only.
        capture.sink().clear();
        TestPeer peer;
        Client client(client_config(peer.url("/control/ws?tenant=a"), std::string(token)));
        auto connecting = start(client.connect());

        auto connection = peer.accept();
        ASSERT_TRUE(connection && connection->upgraded());
        const auto& request = connection->request();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, "/control/ws?tenant=a");
        // The peer's HTTP parser drops the blank that ends the value for an empty token.
        EXPECT_EQ(request.header("Authorization"),
                  token.empty() ? "Bearer" : "Bearer " + std::string(token));
        EXPECT_EQ(request.header("Sec-WebSocket-Protocol"), "korvel-control.v1");
        EXPECT_EQ(request.header("Sec-WebSocket-Version"), "13");
        EXPECT_EQ(request.header("Host"), peer.host() + ":" + std::to_string(peer.port()));

        // The hello is the session's first command, id "c-1". It has no target and asks for
        // protocol 1 under the app name "ivr".
        const Json hello = read_command(*connection, "hello");
        EXPECT_EQ(hello, (Json{{"id", "c-1"},
                               {"type", "command"},
                               {"verb", "hello"},
                               {"target", nullptr},
                               {"args", {{"app", "ivr"}, {"protocol", 1}}}}));
        // The reply claims protocol 3, which is the value the log record must carry, not the 1
        // that was asked for.
        reply_ok(*connection, hello, hello_result("ivr", 3));

        auto session = finish(connecting);
        ASSERT_TRUE(session.has_value()) << session.error().fmt();
        EXPECT_FALSE((*session)->is_closed());
        const auto done = capture.sink().with_message("control: handshake complete");
        // Exactly one Info record from the client target, carrying the app and protocol the server
        // replied with.
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].level, diagnostics::Level::Info);
        EXPECT_EQ(done[0].target, "korvel_control_client::client");
        EXPECT_EQ(done[0].field("app"), "ivr");
        EXPECT_EQ(done[0].field("protocol"), "3");
        // The session is handed back, and already the client's.
        EXPECT_EQ(client.inner()->current_session(), *session);
    }
}

// Neither a token with a newline nor a host-less URL gets as far as a socket: both end as Config
// errors.
TEST_F(ClientConnect, ConfigurationErrorsComeBeforeAnyConnection) {
    TestPeer peer;
    for (const auto& [url, token] :
         {std::pair<std::string, std::string>{peer.url(), "a\nb"}, {"ws:///control/ws", "t"}}) {
        SCOPED_TRACE(url);
        Client client(client_config(url, token));
        auto connected = testing::run_blocking(client.connect());
        ASSERT_TRUE(connected.has_error());
        EXPECT_EQ(connected.error().kind(), ClientError::Kind::Config);
    }
    // The peer sees no connection within 300 ms, showing that neither bad configuration reached
    // the network.
    EXPECT_FALSE(peer.accept(testing::scaled(300ms)).has_value());
}

// The bracketed literal resolves and connects to a peer listening on the IPv6 loopback.
TEST_F(ClientConnect, ReachesAnIpv6Literal) {
    PeerOptions options;
    options.ipv6 = true;
    TestPeer peer(options);
    Client client(client_config("ws://[::1]:" + std::to_string(peer.port()) + "/control/ws"));
    auto connecting = start(client.connect());
    accept_and_greet(peer);
    auto session = finish(connecting);
    EXPECT_TRUE(session.has_value()) << session.error().fmt();
}

TEST_F(ClientConnect, TriesTheResolvedAddressesInOrder) {
    // "localhost" may resolve to ::1 first, where nothing listens; 127.0.0.1 then answers.
    TestPeer peer;
    Client client(client_config("ws://localhost:" + std::to_string(peer.port()) + "/"));
    auto connecting = start(client.connect());
    accept_and_greet(peer);
    auto session = finish(connecting);
    EXPECT_TRUE(session.has_value()) << session.error().fmt();
}

// Any HTTP answer to the upgrade, including 404 and 503, is reported as Unauthorized with that
// status in the text.
TEST_F(ClientConnect, AnHttpAnswerToTheUpgradeIsUnauthorizedWithItsStatus) {
    for (const unsigned status : {401u, 404u, 503u}) {
        SCOPED_TRACE(status);
        PeerOptions options;
        options.refuse_status = status;
        auto connected = connect_accepted(options);
        ASSERT_TRUE(connected.has_error());
        EXPECT_EQ(connected.error().kind(), ClientError::Kind::Unauthorized);
        EXPECT_EQ(connected.error().fmt(), "unauthorized: the control token was rejected (HTTP " +
                                               std::to_string(status) + ")");
    }
}

// The answered subprotocol must match exactly: a case-only difference or no subprotocol at all
// fails as a WebSocket error.
TEST_F(ClientConnect, AnUpgradeWithoutTheExactSubprotocolFails) {
    for (const std::optional<std::string>& answered :
         {std::optional<std::string>("Korvel-Control.v1"), std::optional<std::string>()}) {
        SCOPED_TRACE(answered.value_or("<none>"));
        PeerOptions options;
        options.subprotocol = answered;
        auto connected = connect_accepted(options);
        ASSERT_TRUE(connected.has_error());
        EXPECT_EQ(connected.error().kind(), ClientError::Kind::WebSocket);
    }
}

// The client accepts any app name and protocol number in the hello reply. It refuses a reply whose
// subprotocol differs even in case, a null result, or a negative protocol, and in each refusal it
// closes the connection itself.
TEST_F(ClientConnect, ChecksTheHelloReplyAndClosesTheSessionWhenItFails) {
    struct Case {
        std::string name;
        Json result;
        // Empty when the connect succeeds.
        std::string error_start;
    };
    const Case cases[] = {
        {"other app and protocol", hello_result("someone-else", 42), ""},
        {"subprotocol in other case", hello_result("ivr", 1, "Korvel-Control.v1"),
         "handshake failed: server negotiated subprotocol \"Korvel-Control.v1\", expected "
         "\"korvel-control.v1\""},
        {"no result", nullptr, "handshake failed: bad hello reply: "},
        {"negative protocol",
         {{"app", "ivr"}, {"protocol", -1}, {"subprotocol", "korvel-control.v1"}},
         "handshake failed: bad hello reply: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestPeer peer;
        Client client(client_config(peer.url()));
        auto connecting = start(client.connect());
        auto connection = peer.accept();
        ASSERT_TRUE(connection.has_value());
        answer_hello(*connection, c.result);
        auto connected = finish(connecting);
        // An empty error_start marks a case that must succeed, so the refusal checks after it are
        // skipped.
        if (c.error_start.empty()) {
            EXPECT_TRUE(connected.has_value()) << connected.error().fmt();
            continue;
        }
        ASSERT_TRUE(connected.has_error());
        EXPECT_EQ(connected.error().kind(), ClientError::Kind::Handshake);
        // Only the fixed beginning is compared; the rest of a bad-reply message is not pinned down
        // by this test.
        EXPECT_TRUE(connected.error().fmt().starts_with(c.error_start)) << connected.error().fmt();
        EXPECT_TRUE(closed_by_client(*connection));
    }
}

// An error reply to the hello keeps the server's code as a Rejected error and does not become a
// Handshake error.
TEST_F(ClientConnect, ARefusedHelloStaysRejectedWithTheServersCode) {
    TestPeer peer;
    Client client(client_config(peer.url()));
    auto connecting = start(client.connect());
    auto connection = peer.accept();
    ASSERT_TRUE(connection.has_value());
    reply_error(*connection, read_command(*connection, "hello"), "unauthorized", "unknown app");
    auto connected = finish(connecting);
    ASSERT_TRUE(connected.has_error());
    EXPECT_EQ(connected.error().kind(), ClientError::Kind::Rejected);
    EXPECT_EQ(connected.error().code(), ControlErrorCode::Unauthorized);
    EXPECT_EQ(connected.error().fmt(), "control command rejected (Unauthorized): unknown app");
    EXPECT_TRUE(closed_by_client(*connection));
    // No "handshake complete" record is written for a refused hello.
    EXPECT_TRUE(capture.sink().with_message("control: handshake complete").empty());
}

// With a 300 ms reply timeout, a peer that never speaks makes the connect end as a WebSocket error
// whose text mentions a timeout, instead of waiting without end.
TEST_F(ClientConnect, APeerThatSaysNothingCannotHoldTheOpening) {
    PeerOptions options;
    options.silent = true;
    auto connected = connect_accepted(options, 300ms);
    ASSERT_TRUE(connected.has_error());
    EXPECT_EQ(connected.error().kind(), ClientError::Kind::WebSocket);
    EXPECT_NE(connected.error().text().find("timeout"), std::string::npos)
        << connected.error().fmt();
}

TEST_F(ClientConnect, AnUnreachableEndpointIsAWebSocketError) {
    std::string url;
    {
        // The peer is destroyed at the end of this block, so nothing listens at the URL by the
        // time the client connects.
        TestPeer gone;
        url = gone.url();
    }
    Client client(client_config(url));
    auto connected = testing::run_blocking(client.connect());
    ASSERT_TRUE(connected.has_error());
    EXPECT_EQ(connected.error().kind(), ClientError::Kind::WebSocket);
}

// An http URL parses but is not a WebSocket scheme, so the failure comes at connect time as a
// WebSocket error naming the scheme, not as a Config error. The second URL points at a live peer
// and fails the same way.
TEST_F(ClientConnect, AnotherSchemeFailsAsUnsupported) {
    TestPeer peer;
    for (const std::string& url : {std::string("http://127.0.0.1/x"),
                                   "http://127.0.0.1:" + std::to_string(peer.port()) + "/x"}) {
        SCOPED_TRACE(url);
        Client client(client_config(url));
        auto connected = testing::run_blocking(client.connect());
        ASSERT_TRUE(connected.has_error());
        EXPECT_EQ(connected.error().kind(), ClientError::Kind::WebSocket);
        EXPECT_NE(connected.error().text().find("scheme"), std::string::npos);
    }
}

// Every test of this suite trusts the test CA, installed before the first secure connection.
class SecureConnect : public ::testing::Test {
  protected:
    // Peer options that serve TLS with the given certificate and key.
    static PeerOptions serving(std::string_view cert_pem, std::string_view key_pem) {
        PeerOptions options;
        options.tls = testing::make_server_tls_context(cert_pem, key_pem);
        return options;
    }

    // Builds a wss URL to the peer through the given host name or address, so the certificate is
    // checked against that host.
    static std::string url_for(const std::string& host, const TestPeer& peer) {
        return "wss://" + host + ":" + std::to_string(peer.port()) + "/control/ws";
    }

    // Shared test certificates; the refusal cases below hold references into this object, which
    // outlives them.
    const testing::TestCertificates& certificates = testing::trusted_test_certificates();
};

TEST_F(SecureConnect, ACertificateFromATrustedCaConnects) {
    TestPeer peer(serving(certificates.server_cert_pem, certificates.server_key_pem));
    // The server certificate must verify both for the IP literal and for the host name.
    for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost")}) {
        SCOPED_TRACE(host);
        Client client(client_config(url_for(host, peer)));
        auto connecting = start(client.connect());
        auto connection = accept_and_greet(peer);
        auto session = finish(connecting);
        ASSERT_TRUE(session.has_value()) << session.error().fmt();
        // The session works over TLS.
        auto described = start(testing::awaited_command(
            *session, Command{std::nullopt, "describe", nullptr, nullptr}));
        reply_ok(connection, read_command(connection, "describe"), {{"ok", true}});
        auto result = finish(described);
        ASSERT_TRUE(result.has_value()) << result.error().fmt();
        EXPECT_EQ(*result, (Json{{"ok", true}}));
    }
}

// Each certificate is refused for its own reason: a name or IP it was not issued for, no trusted
// issuer, or expiry. The reason is added to the fixed verify-failure text.
TEST_F(SecureConnect, ARefusedCertificateFailsTheConnectWithTheReason) {
    struct Case {
        const char* name;
        const std::string& cert_pem;
        const std::string& key_pem;
        std::string host;
        std::string reason;
    };
    const Case cases[] = {
        {"for another host name", certificates.other_host_cert_pem, certificates.other_host_key_pem,
         "localhost", "hostname mismatch"},
        {"for another address", certificates.other_host_cert_pem, certificates.other_host_key_pem,
         "127.0.0.1", "IP address mismatch"},
        {"self-signed", certificates.self_signed_cert_pem, certificates.self_signed_key_pem,
         "127.0.0.1", "self-signed certificate"},
        {"expired", certificates.expired_cert_pem, certificates.expired_key_pem, "localhost",
         "certificate has expired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestPeer peer(serving(c.cert_pem, c.key_pem));
        Client client(client_config(url_for(c.host, peer)));
        auto connected = testing::run_blocking(client.connect());
        ASSERT_TRUE(connected.has_error());
        EXPECT_EQ(connected.error().kind(), ClientError::Kind::WebSocket);
        // The text the refusal has always had, then the reason.
        EXPECT_EQ(connected.error().fmt(),
                  "websocket error: certificate verify failed (SSL routines): " + c.reason);
    }
}

TEST_F(SecureConnect, APeerThatNeverAnswersTheTlsHandshakeCannotHoldTheConnect) {
    // The kernel completes the TCP connection into the backlog; nothing ever reads the hello.
    asio::io_context context;
    // The acceptor listens on an ephemeral loopback port, but accept() is never called and the
    // context never runs, so the TLS hello is never read.
    asio::ip::tcp::acceptor listening(context, {asio::ip::address_v4::loopback(), 0});
    constexpr auto reply_timeout = 500ms;
    Client client(client_config(
        "wss://127.0.0.1:" + std::to_string(listening.local_endpoint().port()) + "/control/ws",
        "secret", reply_timeout));

    const auto started = std::chrono::steady_clock::now();
    auto connecting = start(client.connect());
    // finish() is given up to 60 s, which is well beyond the reply timeout, so the test shows the
    // reply timeout is what ends the connect.
    auto connected = finish(connecting, 60s);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(connected.has_error());
    EXPECT_EQ(connected.error().fmt(), "websocket error: The socket was closed due to a timeout");
    // The connect must not give up before the reply timeout has passed.
    EXPECT_GE(waited, reply_timeout);
}

class ClientCommands : public ::testing::Test {
  protected:
    // A client whose slot holds a greeted session on `peer`.
    void connect_and_store() {
        // The connect must be started before the peer accepts and greets, as in every connect
        // here.
        auto connecting = start(client.connect());
        connection.emplace(accept_and_greet(peer));
        auto session = finish(connecting);
        ASSERT_TRUE(session.has_value()) << session.error().fmt();
        // store_session returns whether the client kept the session; an ASSERT failure here
        // returns only from this helper.
        ASSERT_TRUE(client.store_session(*session));
    }

    // Declared before client, so the peer is constructed first and peer.url() is ready when client
    // is initialised; members are built in declaration order.
    TestPeer peer;
    Client client{client_config(peer.url())};
    // Filled by connect_and_store. Tests that never connect leave it empty.
    std::optional<testing::PeerConnection> connection;
};

TEST_F(ClientCommands, WithoutASessionEveryCommandIsClosed) {
    // A transport made while the client has no session still answers every command as Closed
    // rather than failing to build.
    auto transport = client.inner()->make_transport();
    auto direct = testing::run_blocking(
        testing::awaited_command(client, Command{std::nullopt, "describe", nullptr, nullptr}));
    auto through_transport = testing::run_blocking(
        testing::awaited_command(transport, Command{"sip", "answer", {{"channel", "c"}}, nullptr}));
    // Both the client itself and its transport must give the same Closed error.
    for (const auto& outcome : {direct, through_transport}) {
        ASSERT_TRUE(outcome.has_error());
        EXPECT_EQ(outcome.error().fmt(), "control connection is closed");
    }
}

TEST_F(ClientCommands, CommandsGoOutOnTheStoredSession) {
    connect_and_store();
    auto transport = client.inner()->make_transport();
    auto answered = start(testing::awaited_command(
        transport, Command{"sip", "answer", {{"channel", "ch-1"}}, Json::object()}));
    // The id is "c-2" because the hello used "c-1" on the same session. A command with a module
    // carries a "module" member, and the target is sent as given.
    const Json command = read_command(*connection, "answer");
    EXPECT_EQ(command, (Json{{"id", "c-2"},
                             {"type", "command"},
                             {"module", "sip"},
                             {"verb", "answer"},
                             {"target", {{"channel", "ch-1"}}},
                             {"args", Json::object()}}));
    // A null result in the reply comes back to the caller as a JSON null.
    reply_ok(*connection, command, nullptr);
    auto result = finish(answered);
    ASSERT_TRUE(result.has_value()) << result.error().fmt();
    EXPECT_TRUE(result->is_null());
}

// A command waiting for its reply ends as Closed when the client shuts down. A second shutdown()
// has no further effect, the peer sees the client close the connection, and later commands are
// Closed too.
TEST_F(ClientCommands, ShutdownClosesTheSessionAndStopsTheClientForGood) {
    connect_and_store();
    auto waiting = start(
        testing::awaited_command(client, Command{std::nullopt, "describe", nullptr, nullptr}));
    // The command is read by the peer but never answered, so it is still pending when shutdown
    // starts.
    read_command(*connection, "describe");
    client.shutdown();
    client.shutdown();

    auto outcome = finish(waiting);
    ASSERT_TRUE(outcome.has_error());
    EXPECT_EQ(outcome.error().kind(), ClientError::Kind::Closed);
    EXPECT_TRUE(closed_by_client(*connection));
    EXPECT_TRUE(client.inner()->is_shut_down());
    auto later = testing::run_blocking(
        testing::awaited_command(client, Command{std::nullopt, "describe", nullptr, nullptr}));
    ASSERT_TRUE(later.has_error());
    EXPECT_EQ(later.error().kind(), ClientError::Kind::Closed);
}

// A session whose connect finished before shutdown cannot be stored afterwards: store_session
// returns false, closes the session, and the client's slot stays empty.
TEST_F(ClientCommands, ASessionConnectedAcrossAShutdownIsClosedNotStored) {
    auto connecting = start(client.connect());
    auto greeted = accept_and_greet(peer);
    auto session = finish(connecting);
    ASSERT_TRUE(session.has_value());
    client.shutdown();
    EXPECT_FALSE(client.store_session(*session));
    EXPECT_TRUE((*session)->is_closed());
    EXPECT_EQ(client.inner()->current_session(), nullptr);
    EXPECT_TRUE(closed_by_client(greeted));
}

TEST_F(ClientCommands, EventsReachTheRegistryOnlyOnceOneIsAttached) {
    connect_and_store();
    // Builds one event message as JSON text, with an empty payload.
    const auto event = [](std::string name, std::string channel) {
        return Json{{"type", "event"},
                    {"event", std::move(name)},
                    {"channel", std::move(channel)},
                    {"payload", Json::object()}}
            .dump();
    };
    // Sent before any registry is attached, so this event must be dropped.
    connection->send_text(event("StasisStart", "dropped"));
    // A reply that the client awaits orders the event before it.
    auto first =
        start(testing::awaited_command(client, Command{std::nullopt, "ping", nullptr, nullptr}));
    // The ping's reply comes after the event on the same connection, so once finish(first) returns
    // the dropped event has already been handled.
    reply_ok(*connection, read_command(*connection, "ping"), nullptr);
    ASSERT_TRUE(finish(first).has_value());

    auto registry = CallRegistry::create();
    auto handler = testing::RecordingHandler::in_dispatch_order();
    registry->install_handler(handler);
    // From here on events go to this registry, whose handler records calls in dispatch order.
    client.inner()->attach_registry(registry);
    connection->send_text(event("StasisStart", "ch-1"));
    connection->send_text(event("ChannelDtmfReceived", "ch-1"));
    // StasisStart for ch-1 creates a call that is handed to the handler.
    const auto call = handler->next_call();
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->channel(), "ch-1");
    // The DTMF event for the same channel is queued on that call instead of creating another one.
    const auto queued = testing::run_blocking(testing::next_event(*call));
    ASSERT_TRUE(queued.has_value());
    EXPECT_EQ(queued->kind.name(), "ChannelDtmfReceived");
    // No other call is left waiting, so the dropped event created none.
    EXPECT_EQ(handler->waiting(), 0u);
}

// What a server writes for one text message: one unmasked frame.
std::string text_frame(std::string_view text) {
    // 0x81 is the first byte of a final text frame with no mask, as a server sends it under RFC
    // 6455.
    std::string frame(1, '\x81');
    if (text.size() < 126) {
        // Lengths under 126 fit in the second byte itself.
        frame += static_cast<char>(text.size());
    } else {
        // 126 marks a 16-bit big-endian length in the next two bytes; for example, 300 bytes
        // becomes 0x7e, 0x01, 0x2c.
        frame += '\x7e';
        frame += static_cast<char>((text.size() >> 8) & 0xff);
        frame += static_cast<char>(text.size() & 0xff);
    }
    frame += text;
    return frame;
}

// A busy server pushes a call right behind its hello reply, in the same write. A registry
// attached before the connect, with its handler in place, gets that call every time, and
// the call's first verb goes out on the new session.
TEST(ClientFirstConnect, ACallPushedWithTheHelloReplyReachesARegistryAttachedBefore) {
    TestPeer peer;
    // Many connects in a row, since a lost event would show only on some of them.
    constexpr int connects = 200;
    for (int attempt = 0; attempt < connects; ++attempt) {
        SCOPED_TRACE(attempt);
        auto registry = CallRegistry::create();
        auto handler = std::make_shared<testing::RecordingHandler>();
        registry->install_handler(handler);
        // attach_to_client hands back the client together with the registry now attached to it,
        // before connect() is called.
        auto [client, attached] = attach_to_client(Client(client_config(peer.url())), registry);
        ASSERT_EQ(attached, registry);
        auto connecting = start(client.connect());
        auto connection = peer.accept();
        ASSERT_TRUE(connection && connection->upgraded());
        const Json hello = read_command(*connection, "hello");
        const std::string channel = "ch-" + std::to_string(attempt);
        const Json reply = {{"id", hello.at("id")},
                            {"type", "reply"},
                            {"status", "ok"},
                            {"result", hello_result()}};
        const Json pushed = {{"type", "event"}, {"event", "StasisStart"}, {"channel", channel}};
        // Both frames go out in one write, so the client reads the event in the same buffer as the
        // hello reply.
        ASSERT_TRUE(connection->send_raw(text_frame(reply.dump()) + text_frame(pushed.dump())));

        auto call = handler->next_call();
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(call->channel(), channel);
        // The call sends at once, whether or not the connect has returned yet.
        auto answered = start(testing::send_verb(*call, SipVerb::Answer, Json::object()));
        reply_ok(*connection, read_command(*connection, "answer"), nullptr);
        auto answer = finish(answered);
        EXPECT_TRUE(answer.has_value()) << answer.error().fmt();
        auto session = finish(connecting);
        ASSERT_TRUE(session.has_value()) << session.error().fmt();
        // The session the call used is the one the client stored.
        EXPECT_EQ(client.inner()->current_session(), *session);
        // Shut down at the end of each attempt, so the peer is ready for the next connect.
        client.shutdown();
    }
}

}  // namespace
}  // namespace korvel::control
