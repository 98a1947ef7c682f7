/*
 * Listens on one TCP address and runs each accepted connection as a control session. `bind` opens
 * the listener and `serve` runs an accept loop on the shared state's strand. Each accepted socket
 * gets its own coroutine, which reads the opening HTTP request and checks a bearer token on
 * WebSocket upgrades. A bad token gets a 401; a good one gets the WebSocket accept with the
 * control subprotocol, and a `Session` then runs until it closes. `set_call_registry` can swap the
 * registry at any time under a mutex, and each connection keeps the registry it saw when it was
 * accepted.
 */
#include "korvel/control/server.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <sstream>
#include <utility>

#include <openssl/crypto.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "korvel/control/calls/call_registry.hpp"
#include "korvel/control/session.hpp"
#include "korvel/control/support/diagnostics.hpp"
#include "korvel/control/support/runtime.hpp"
#include "korvel/control/wire/websocket_stream.hpp"

namespace korvel::control {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using diagnostics::Level;

namespace {

using DialRequest = http::request<http::string_body>;
using DialResponse = http::response<http::string_body>;

enum class DialVerdict { Accepted, Refused };

// Only tab and the printable range 0x20 to 0x7E pass; an empty value passes too, since all_of over
// nothing is true.
bool visible_ascii_or_tab(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == 0x09 || (byte >= 0x20 && byte <= 0x7E);
    });
}

// Lengths are compared first, so CRYPTO_memcmp only ever runs over two buffers of equal size,
// taking time that does not depend on where they differ.
bool equal_secret(std::string_view presented, std::string_view token) {
    if (presented.size() != token.size()) return false;
    return presented.empty() || CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

// The scheme must be exactly "Bearer " or "bearer " (so "BEARER x" is refused), and everything
// after its 7 characters must equal the token whole: for "Bearer abc" the compared text is "abc",
// and a trailing space would fail it.
bool token_matches(const DialRequest& request, std::string_view token) {
    // The first Authorization header alone decides.
    auto header = request.find(http::field::authorization);
    if (header == request.end()) return false;
    const std::string_view value = header->value();
    if (!visible_ascii_or_tab(value)) return false;
    if (!value.starts_with("Bearer ") && !value.starts_with("bearer ")) return false;
    return equal_secret(value.substr(7), token);
}

void reject(const std::string& peer, std::string_view error) {
    diagnostics::emit(Level::Debug, diagnostics::target::server, "control: rejected per-call dial",
                      {{"peer", peer}, {"error", error}});
}

// Decides a dial by its opening request. Accepted: `response` names the subprotocol.
// Refused: `response` has become the 401 to send instead of switching protocols.
DialVerdict check_dial_token(const DialRequest& request, DialResponse& response,
                             std::string_view token) {
    if (token_matches(request, token)) {
        response.set(http::field::sec_websocket_protocol, control_subprotocol);
        return DialVerdict::Accepted;
    }
    diagnostics::emit(Level::Warn, diagnostics::target::server,
                      "control: per-call dial presented a bad/missing token");
    // The whole response is replaced, keeping only the request's HTTP version, and prepare_payload
    // sets the Content-Length for the body.
    response = DialResponse(http::status::unauthorized, request.version());
    response.body() = "unauthorized";
    response.prepare_payload();
    return DialVerdict::Refused;
}

}  // namespace

std::string socket_address_text(const tcp::endpoint& address) {
    std::ostringstream text;
    // Asio already writes an IPv6 address in brackets.
    text << address;
    return text.str();
}

// Shared through shared_ptr by the Server and by every accept loop, so it stays alive while a loop
// runs.
struct Server::State {
    State(ServerConfig config, tcp::acceptor listener)
        : config(std::move(config)),
          listener(std::move(listener)),
          strand(asio::make_strand(runtime_executor())),
          request_counter(make_request_counter()) {}

    const ServerConfig config;
    // Several accept loops may share it; they all run on its strand.
    tcp::acceptor listener;
    asio::strand<asio::any_io_executor> strand;
    // Every session this server starts draws its command ids from this one counter.
    const std::shared_ptr<RequestCounter> request_counter;

    // Guards only `registry`; each accept copies the pointer under it.
    std::mutex registry_mutex;
    std::shared_ptr<CallRegistry> registry;
};

Server::Server(ConstructionKey, std::shared_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() = default;

// Each step runs only if the one before succeeded, so the first failure is the one reported, as
// "bind <address>: <message>".
Result<std::shared_ptr<Server>> Server::bind(ServerConfig config) {
    tcp::acceptor listener(runtime_executor());
    boost::system::error_code error;
    // One attempt with the operating system's defaults: no address reuse of our own.
    listener.open(config.bind.protocol(), error);
    if (!error) listener.bind(config.bind, error);
    if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return ClientError::config("bind " + socket_address_text(config.bind) + ": " +
                                   error.message());
    return std::make_shared<Server>(
        ConstructionKey{}, std::make_shared<State>(std::move(config), std::move(listener)));
}

// Reports the address the listener actually holds, which gives the real port when the configured
// one was 0.
Result<tcp::endpoint> Server::local_addr() const {
    boost::system::error_code error;
    auto address = state_->listener.local_endpoint(error);
    if (error) return ClientError::config(error.message());
    return address;
}

void Server::set_call_registry(std::shared_ptr<CallRegistry> registry) {
    // Declared before the lock, so it is destroyed after the lock is released: the previous
    // registry, if this was its last owner, is destroyed outside the mutex.
    std::shared_ptr<CallRegistry> replaced;
    std::lock_guard lock(state_->registry_mutex);
    replaced = std::exchange(state_->registry, std::move(registry));
}

namespace {

// Stands in for a registry when none is set, discarding every event.
struct DroppedEvents final : SessionEventSink {
    void dispatch_event(EventFrame, const std::shared_ptr<CallTransport>&) override {}
};

// The life of one accepted connection.
asio::awaitable<void> handle_connection(beast::tcp_stream::socket_type socket, tcp::endpoint peer,
                                        std::string token,
                                        std::shared_ptr<RequestCounter> request_counter,
                                        Duration reply_timeout, Duration handshake_timeout,
                                        Duration idle_timeout,
                                        std::shared_ptr<CallRegistry> registry) {
    const auto peer_text = socket_address_text(peer);
    beast::tcp_stream stream(std::move(socket));
    // The handshake deadline covers reading the request, writing a 401 and the WebSocket accept. A
    // timeout beyond what the clock can hold gives no deadline.
    if (const auto deadline = deadline_after(handshake_timeout))
        stream.expires_at(*deadline);
    else
        stream.expires_never();

    beast::flat_buffer buffer;
    DialRequest request;
    auto [read_error, read_size] =
        co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    // as_tuple hands errors back as values rather than exceptions; on a read error, timeout
    // included, the socket closes as the stream leaves scope.
    if (read_error) {
        reject(peer_text, read_error.message());
        co_return;
    }

    // A request that is no upgrade at all is left to the WebSocket layer to refuse.
    DialResponse hooked;
    // `&&` short-circuits, so a request that is no upgrade never has its token checked and
    // `hooked` stays empty.
    if (websocket::is_upgrade(request) &&
        check_dial_token(request, hooked, token) == DialVerdict::Refused) {
        // The write's outcome is not looked at; shutting down the sending side marks the end of
        // the 401 before the socket closes on return.
        co_await http::async_write(stream, hooked, asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        reject(peer_text, "HTTP error: 401 Unauthorized");
        co_return;
    }

    // The decorator copies every field of `hooked` into the 101 response. That is the subprotocol
    // header set by check_dial_token, or nothing when the request was no upgrade.
    PlainWebSocket connection(std::move(stream));
    connection.set_option(websocket::stream_base::decorator(
        [hooked = std::move(hooked)](websocket::response_type& response) {
            for (const auto& field : hooked) response.set(field.name_string(), field.value());
        }));
    // Given the request already read, the accept does not read the opening request again from the
    // stream.
    auto [accept_error] =
        co_await connection.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (accept_error) {
        reject(peer_text, accept_error.message());
        co_return;
    }
    // The handshake deadline is lifted; from here on the session's own keep-alive bounds idle
    // time.
    beast::get_lowest_layer(connection).expires_never();
    diagnostics::emit(Level::Info, diagnostics::target::server, "control: per-call dial accepted",
                      {{"peer", peer_text}});

    // The calls its events start send through the session itself. Without a registry the
    // events are dropped.
    std::shared_ptr<SessionEventSink> events = registry;
    if (!events) events = std::make_shared<DroppedEvents>();
    auto session = Session::start(std::move(connection), std::move(request_counter), reply_timeout,
                                  idle_timeout, std::move(events));

    // The registry held here is the one taken at accept; after the close, every call it started on
    // this session is ended.
    co_await session->closed();
    diagnostics::emit(Level::Debug, diagnostics::target::server,
                      "control: per-call connection closed", {{"peer", peer_text}});
    if (registry) registry->end_calls_of(session);
}

// Runs until an accept fails, then returns that error. Each socket is made on
// connection_executor() and its coroutine is spawned on the socket's executor, so connections run
// off this loop's strand.
asio::awaitable<ClientError> accept_loop(std::shared_ptr<Server::State> state) {
    for (;;) {
        tcp::endpoint peer;
        auto [error, socket] = co_await state->listener.async_accept(
            connection_executor(), peer, asio::as_tuple(asio::use_awaitable));
        if (error) co_return ClientError::websocket("accept: " + error.message());

        std::shared_ptr<CallRegistry> registry;
        {
            std::lock_guard lock(state->registry_mutex);
            registry = state->registry;
        }
        auto executor = socket.get_executor();
        asio::co_spawn(
            executor,
            handle_connection(std::move(socket), peer, state->config.token, state->request_counter,
                              state->config.reply_timeout, state->config.handshake_timeout,
                              state->config.idle_timeout, std::move(registry)),
            asio::detached);
    }
}

// Logs the listen address and the app, then runs the accept loop on the strand and returns the
// error that ends it.
asio::awaitable<ClientError> serve_listener(std::shared_ptr<Server::State> state) {
    const auto listen = socket_address_text(state->config.bind);
    diagnostics::emit(Level::Info, diagnostics::target::server,
                      "control: per-call-connect server listening",
                      {{"listen", listen}, {"app", state->config.app}});
    // The strand is copied first because the order in which the call's arguments are evaluated is
    // unspecified, and `std::move(state)` could otherwise empty `state` before `state->strand` is
    // read.
    auto strand = state->strand;
    co_return co_await asio::co_spawn(strand, accept_loop(std::move(state)), asio::use_awaitable);
}

}  // namespace

// Nothing runs until the caller awaits the result; the copied `state_` keeps the state alive for
// the loop.
asio::awaitable<ClientError> Server::serve() {
    return serve_listener(state_);
}

}  // namespace korvel::control
