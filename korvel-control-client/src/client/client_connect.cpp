/*
 * Opens the client's control connection. `connect_client` runs the whole attempt on a
 * single-thread lane. The URL and token become a connect request, and `open_session` does resolve,
 * TCP, optional TLS and the WebSocket upgrade under one deadline taken from the reply timeout,
 * then starts a Session. A hello command follows; its reply is checked for the expected
 * subprotocol and, when accepted, the session becomes the client's current one before the connect
 * returns it. A failure after the session starts, or abandoning the coroutine, stops the session
 * through `CloseUnlessKept`.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream_base.hpp>

#include "client/client_state.hpp"
#include "client/tls_context.hpp"
#include "korvel/control/await_outcome.hpp"
#include "korvel/control/client.hpp"
#include "korvel/control/client/connect_request.hpp"
#include "korvel/control/session.hpp"
#include "korvel/control/support/diagnostics.hpp"
#include "korvel/control/support/runtime.hpp"
#include "korvel/control/wire/protocol.hpp"
#include "korvel/control/wire/quoted_literal.hpp"
#include "korvel/control/wire/replies.hpp"
#include "korvel/control/wire/websocket_stream.hpp"

namespace korvel::control {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using diagnostics::Level;

namespace {

// Completion token that hands back the error code and results as a tuple instead of throwing, so
// each failure can become a ClientError.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// No deadline means the stream's operations never time out.
void set_expiry(beast::tcp_stream& stream, const Deadline& deadline) {
    if (deadline)
        stream.expires_at(*deadline);
    else
        stream.expires_never();
}

ClientError unsupported_scheme() {
    return ClientError::websocket("URL error: URL scheme not supported");
}

std::optional<std::uint16_t> port_of(const ConnectRequest& request) {
    // An explicit port wins; ws defaults to 80 and wss to 443. Any other scheme without a port
    // yields nothing, which `open_session` reports as an unsupported scheme.
    if (request.port) return request.port;
    if (request.scheme == "ws") return 80;
    if (request.scheme == "wss") return 443;
    return std::nullopt;
}

// Connects to the host's address when it is one, else to the resolved addresses in order.
asio::awaitable<Result<void>> connect_tcp(beast::tcp_stream& stream, const std::string& host,
                                          std::uint16_t port, const Deadline& deadline) {
    set_expiry(stream, deadline);
    boost::system::error_code not_an_address;
    // Parsing succeeds only for an IPv4 or IPv6 literal, which connects directly; a host name goes
    // through the resolver.
    const auto address = asio::ip::make_address(host, not_an_address);
    if (!not_an_address) {
        auto [error] =
            co_await stream.async_connect(asio::ip::tcp::endpoint(address, port), use_tuple);
        if (error) co_return ClientError::from_ws_error(error);
        co_return Result<void>{};
    }

    // The stream's expiry does not cover the resolver, so a timer on the same deadline races it;
    // with no deadline the timer waits until the clock's maximum.
    const auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(executor);
    asio::steady_timer timer(executor);
    timer.expires_at(deadline.value_or(Clock::time_point::max()));
    auto resolved = co_await (resolver.async_resolve(host, std::to_string(port), use_tuple) ||
                              timer.async_wait(use_tuple));
    // Index 1 means the timer finished first; the `||` operator cancels the resolve, and the
    // result is reported as a timeout.
    if (resolved.index() == 1) co_return ClientError::from_ws_error(beast::error::timeout);
    auto [resolve_error, endpoints] = std::get<0>(std::move(resolved));
    if (resolve_error) co_return ClientError::from_ws_error(resolve_error);
    if (endpoints.empty()) co_return ClientError::websocket("could not resolve to any address");

    // The range overload tries the endpoints in resolved order and stops at the first that
    // connects; the expiry set above still bounds the attempt.
    auto [error, endpoint] = co_await stream.async_connect(endpoints, use_tuple);
    (void)endpoint;
    if (error) co_return ClientError::from_ws_error(error);
    co_return Result<void>{};
}

// OpenSSL's own check of the name, so that a certificate for another host fails the
// verification with its reason, as every other refusal of the certificate does.
bool expect_peer_name(TlsStream& tls, const std::string& host, bool is_address) {
    // These are the verification parameters of this connection's SSL object, so the handshake
    // checks the certificate against `host`.
    X509_VERIFY_PARAM* expected = SSL_get0_param(tls.native_handle());
    // An address literal is matched against the certificate's IP entries, a name against its DNS
    // names. Any return other than 1 is a failure whose reason stays in the OpenSSL error queue.
    if (is_address) return X509_VERIFY_PARAM_set1_ip_asc(expected, host.c_str()) == 1;
    return X509_VERIFY_PARAM_set1_host(expected, host.data(), host.size()) == 1;
}

ClientError last_tls_error() {
    // Takes the oldest entry of the thread's OpenSSL error queue as an SSL-category error code.
    return ClientError::from_ws_error(boost::system::error_code(static_cast<int>(::ERR_get_error()),
                                                                asio::error::get_ssl_category()));
}

// The handshake's error says only that the certificate was refused; the verify result says why.
ClientError handshake_failure(TlsStream& tls, const boost::system::error_code& error) {
    auto failure = ClientError::from_ws_error(error);
    // Only a certificate verification failure is enriched; any other reason, or an error of
    // another category, is returned unchanged.
    if (error.category() != asio::error::get_ssl_category() ||
        ERR_GET_REASON(static_cast<unsigned long>(error.value())) !=
            SSL_R_CERTIFICATE_VERIFY_FAILED)
        return failure;
    const long verified = SSL_get_verify_result(tls.native_handle());
    if (verified == X509_V_OK) return failure;
    // The handshake's text is followed by a colon and OpenSSL's text for the stored verification
    // error.
    return ClientError::websocket(failure.text() + ": " + X509_verify_cert_error_string(verified));
}

asio::awaitable<Result<void>> tls_handshake(TlsStream& tls, const std::string& host) {
    boost::system::error_code not_an_address;
    (void)asio::ip::make_address(host, not_an_address);
    const bool is_address = !not_an_address;
    // Server names are for DNS names only; an address literal is verified without one.
    if (!is_address && !SSL_set_tlsext_host_name(tls.native_handle(), host.c_str()))
        co_return last_tls_error();
    if (!expect_peer_name(tls, host, is_address)) co_return last_tls_error();
    auto [error] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (error) co_return handshake_failure(tls, error);
    co_return Result<void>{};
}

template <class WebSocket>
asio::awaitable<Result<void>> websocket_handshake(WebSocket& ws, const ConnectRequest& request) {
    ws.set_option(websocket::stream_base::decorator(
        [authorization = request.authorization,
         subprotocol = request.subprotocol](websocket::request_type& req) {
            req.set(beast::http::field::authorization, authorization);
            req.set(beast::http::field::sec_websocket_protocol, subprotocol);
        }));
    websocket::response_type response;
    // The decorator has just added the bearer authorization and the requested subprotocol to the
    // upgrade request sent here.
    auto [error] =
        co_await ws.async_handshake(response, request.host_header, request.target, use_tuple);
    // A declined upgrade carries the HTTP status of the server's response, for example 401 when
    // the server refuses the token.
    if (error == websocket::error::upgrade_declined)
        co_return ClientError::from_ws_error(error,
                                             static_cast<std::uint16_t>(response.result_int()));
    if (error) co_return ClientError::from_ws_error(error);
    const auto answered = response.find(beast::http::field::sec_websocket_protocol);
    // A server that omits the header, or answers with another value, fails the connect even though
    // the upgrade itself succeeded.
    if (answered == response.end() || answered->value() != request.subprotocol) {
        co_return ClientError::websocket(
            "WebSocket protocol error: the server did not accept the subprotocol " +
            quoted_literal(request.subprotocol));
    }
    co_return Result<void>{};
}

// Resolve, TCP, TLS and the opening handshake, all within one deadline, then the session.
asio::awaitable<Result<std::shared_ptr<Session>>> open_session(ClientInner& inner,
                                                               const ConnectRequest& request,
                                                               asio::any_io_executor executor) {
    const auto& config = inner.config();
    // The same deadline bounds every step, since the stream's expiry stays set from the TCP
    // connect through both handshakes.
    const auto deadline = deadline_after(config.reply_timeout);
    const auto port = port_of(request);
    if (!port) co_return unsupported_scheme();

    if (request.scheme == "ws") {
        PlainWebSocket ws(executor);
        auto& tcp = beast::get_lowest_layer(ws).tcp();
        if (auto connected = co_await connect_tcp(tcp, request.host, *port, deadline); !connected)
            co_return connected.error();
        if (auto opened = co_await websocket_handshake(ws, request); !opened)
            co_return opened.error();
        // The deadline is lifted once the connection is open, so it does not cut the session's
        // later reads and writes.
        tcp.expires_never();
        co_return Session::start(std::move(ws), inner.state().request_counter, config.reply_timeout,
                                 config.idle_timeout, inner.shared_from_this());
    }
    if (request.scheme == "wss") {
        TlsWebSocket ws(executor, tls_client_context());
        auto& tcp = beast::get_lowest_layer(ws).tcp();
        if (auto connected = co_await connect_tcp(tcp, request.host, *port, deadline); !connected)
            co_return connected.error();
        if (auto secured = co_await tls_handshake(ws.next_layer().next_layer(), request.host);
            !secured)
            co_return secured.error();
        if (auto opened = co_await websocket_handshake(ws, request); !opened)
            co_return opened.error();
        tcp.expires_never();
        co_return Session::start(std::move(ws), inner.state().request_counter, config.reply_timeout,
                                 config.idle_timeout, inner.shared_from_this());
    }
    // A scheme with an explicit port fails only once the TCP connection stands.
    beast::tcp_stream tcp(executor);
    // The connect is attempted before failing, so a wrong scheme with a reachable port reports the
    // scheme, and an unreachable one reports the connect error.
    if (auto connected = co_await connect_tcp(tcp, request.host, *port, deadline); !connected)
        co_return connected.error();
    co_return unsupported_scheme();
}

// Closes the session unless the handshake got through; also when the attempt is abandoned.
struct CloseUnlessKept {
    std::shared_ptr<Session> session;
    // Stops the session unless `keep` has taken it, covering each early `co_return` below and
    // destruction of an abandoned coroutine.
    ~CloseUnlessKept() {
        if (session) stop_session(*session);
    }
    // After the move the member is null, so the destructor leaves the session running.
    std::shared_ptr<Session> keep() { return std::move(session); }
};

Result<HelloResult> check_hello(const Json& result) {
    auto hello = HelloResult::from_value(result);
    if (!hello) return ClientError::handshake("bad hello reply: " + hello.error().text);
    // A hello that parses but names another subprotocol is still refused, with both names in the
    // message.
    if (hello->subprotocol != control_subprotocol) {
        return ClientError::handshake("server negotiated subprotocol " +
                                      quoted_literal(hello->subprotocol) + ", expected " +
                                      quoted_literal(control_subprotocol));
    }
    return std::move(*hello);
}

// Runs on a strand of its own. The stream's timeout handler and its operations' completions
// must never overlap, and neither may the branches of a wait for the first of two things.
asio::awaitable<Result<std::shared_ptr<Session>>> connect_on_strand(
    std::shared_ptr<ClientInner> inner, asio::any_io_executor lane) {
    const auto& config = inner->config();
    // The URL and token are validated before any network work starts.
    auto request = build_connect_request(config.url, config.token);
    if (!request) co_return request.error();

    auto opened = co_await open_session(*inner, *request, lane);
    if (!opened) co_return opened.error();
    // From here on, each early return stops the session that was just opened.
    CloseUnlessKept session{std::move(*opened)};

    // The reply is checked, and the session stored, on the session's reader before it routes
    // the next frame: a call pushed right behind the reply already finds the session its
    // commands go out on. Abandoned before the reply, the wait ends with Closed.
    auto hello = co_await await_outcome<Result<HelloResult>>(
        [&](auto settle) {
            Json hello_args = {{"app", config.app}, {"protocol", config.protocol}};
            // The reply handler holds the session weakly, so the pending hello does not keep the
            // session alive; if the session is already gone, the result is passed on but nothing
            // is stored.
            session.session->send_command(
                Command{std::nullopt, "hello", Json(nullptr), std::move(hello_args)},
                [settle = std::move(settle), inner,
                 weak = std::weak_ptr<Session>(session.session)](Result<Json> reply) {
                    auto hello = reply ? check_hello(*reply) : Result<HelloResult>(reply.error());
                    // The session becomes current only when the hello is accepted; a refused hello
                    // leaves whatever session was stored before.
                    if (hello)
                        if (auto stored = weak.lock()) store_session(*inner, std::move(stored));
                    settle(std::move(hello));
                });
        },
        [] { return std::optional<Result<HelloResult>>(ClientError::closed()); });
    if (!hello) co_return hello.error();

    const std::string protocol = std::to_string(hello->protocol);
    diagnostics::emit(Level::Info, diagnostics::target::client, "control: handshake complete",
                      {{"app", config.app}, {"protocol", protocol}});
    co_return session.keep();
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Session>>> connect_client(
    std::shared_ptr<ClientInner> inner) {
    // A lane runs on one thread, so it keeps the connect's operations apart as a strand would.
    const auto lane = connection_executor();
    // Suspends the caller until the coroutine on the lane finishes, then hands its result back.
    co_return co_await asio::co_spawn(lane, connect_on_strand(std::move(inner), lane),
                                      asio::use_awaitable);
}

}  // namespace korvel::control
