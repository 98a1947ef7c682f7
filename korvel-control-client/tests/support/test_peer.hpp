#pragma once
// An in-process WebSocket server for tests. It listens on the loopback interface,
// runs on its own thread, and gives the test thread blocking calls with timeouts:
// accept a connection, read what the client sent, send frames, close.
//
// A TestPeer must outlive the PeerConnections it hands out.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/control/support/runtime.hpp"
#include "korvel/control/time.hpp"
#include "korvel/control/wire/websocket_stream.hpp"
#include "support/timeout_factor.hpp"

namespace korvel::control::testing {

inline const std::chrono::milliseconds default_wait = scaled(std::chrono::milliseconds(5000));
// The library's own idle timeout, for sessions whose tests are about something else.
inline const Duration default_idle_timeout = scaled(Duration{15, 0});
inline constexpr std::string_view control_subprotocol = "korvel-control.v1";

struct PeerOptions {
    // The subprotocol the peer answers the upgrade with; none leaves the header out.
    std::optional<std::string> subprotocol = std::string(control_subprotocol);
    // Refuse the upgrade with this HTTP status and body instead of switching protocols.
    std::optional<unsigned> refuse_status;
    std::string refuse_body = "refused";
    // Read the opening request and never answer it.
    bool silent = false;
    // Serve TLS with this server-side context (see tls_certificates.hpp).
    std::shared_ptr<boost::asio::ssl::context> tls;
    // Listen on [::1] instead of 127.0.0.1.
    bool ipv6 = false;
};

// The client's opening HTTP request, as the peer received it.
struct OpeningRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

struct PeerMessage {
    enum class Kind {
        Text,
        Binary,
        Close,    // the client's Close frame; the peer has answered it
        Ended,    // the connection ended without a Close frame; `data` holds the error text
        Timeout,  // nothing arrived in time
    };
    Kind kind = Kind::Timeout;
    std::string data;
    // For Close: the status code, or none for a Close frame with an empty payload.
    std::optional<std::uint16_t> close_code;
    std::string close_reason;
};

class PeerConnection {
  public:
    struct Shared;
    explicit PeerConnection(std::shared_ptr<Shared> shared);

    const OpeningRequest& request() const;
    // False when the peer refused the upgrade or stayed silent.
    bool upgraded() const;

    // The next thing the client sent (or Timeout).
    PeerMessage next(std::chrono::milliseconds timeout = default_wait);
    // The next message when it is a text message; nullopt for anything else or a timeout.
    std::optional<std::string> read_text(std::chrono::milliseconds timeout = default_wait);

    // Each returns true once the frame or bytes are written.
    bool send_text(std::string_view text);
    bool send_binary(std::string_view data);
    // Bytes written straight onto the TCP (or TLS) stream, bypassing WebSocket framing.
    bool send_raw(std::string_view bytes);
    // Runs the closing handshake; true once the client has answered the Close.
    bool send_close(std::uint16_t code = 1000, std::string_view reason = {});
    // Closes the TCP socket without a closing handshake.
    void close_tcp();
    // Closes the TCP socket with a reset: what the client has not read yet is lost.
    void reset_tcp();
    // Stops the peer's end as a frozen process would: it reads nothing more, so it answers
    // no ping, and sends nothing, while the TCP connection stays open.
    void stop();

    // The pings the client has sent, once the peer has read at least `count` of them (fewer
    // after the timeout). The peer answers each as it reads it.
    std::size_t wait_for_pings(std::size_t count, std::chrono::milliseconds timeout = default_wait);
    // The pongs the client has sent, once the peer has read at least `count` of them.
    std::size_t wait_for_pongs(std::size_t count, std::chrono::milliseconds timeout = default_wait);

  private:
    std::shared_ptr<Shared> shared_;
};

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Ping = 9 };

// One WebSocket frame as a server writes it (unmasked), for `send_raw`: a message in
// fragments, a control frame between them, a message that never ends.
std::string frame_bytes(Opcode opcode, bool fin, std::string_view payload);

class TestPeer {
  public:
    explicit TestPeer(PeerOptions options = {});
    ~TestPeer();
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    std::uint16_t port() const;
    // "127.0.0.1" or "[::1]".
    std::string host() const;
    // "ws://host:port/path" ("wss://" with TLS).
    std::string url(std::string_view path = "/control/ws") const;

    // Applies to connections accepted from now on.
    void set_options(PeerOptions options);

    // The next connection, once its opening handshake has been answered (or refused, or
    // read by a silent peer); nullopt when none arrives in time.
    std::optional<PeerConnection> accept(std::chrono::milliseconds timeout = default_wait);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

namespace detail {

template <class T>
struct BlockingOutcome {
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
    std::string failure;
};

// A failure is caught where it is thrown and travels as its text: an exception object shared
// between threads is reference-counted inside the C++ runtime, where ThreadSanitizer cannot
// see that the last thread to let go of it is done with it.
template <class T>
boost::asio::awaitable<BlockingOutcome<T>> outcome_of(boost::asio::awaitable<T> body) {
    BlockingOutcome<T> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            outcome.value.emplace();
        } else {
            outcome.value.emplace(co_await std::move(body));
        }
    } catch (const std::exception& failure) {
        outcome.failure = failure.what();
    }
    co_return outcome;
}

}  // namespace detail

// Runs `body` on the runtime and waits for its result on the calling thread. Throws
// std::runtime_error with the failure's text when `body` fails, and when it does not finish
// in time.
template <class T>
T run_blocking(boost::asio::awaitable<T> body,
               std::chrono::milliseconds timeout = scaled(std::chrono::milliseconds(10000))) {
    auto future = boost::asio::co_spawn(runtime_executor(), detail::outcome_of(std::move(body)),
                                        boost::asio::use_future);
    if (future.wait_for(timeout) != std::future_status::ready)
        throw std::runtime_error("the awaitable did not finish in time");
    auto outcome = future.get();
    if (!outcome.value) throw std::runtime_error(outcome.failure);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome.value);
}

struct ConnectedPair {
    PlainWebSocket client;
    PeerConnection server;
};

// Opens a client WebSocket to a plain `peer`, asking for `subprotocol`, on `executor` (by
// default a connection lane), and accepts it on the peer side. Throws std::runtime_error on
// failure.
ConnectedPair connect_plain(
    TestPeer& peer, std::optional<std::string> subprotocol = std::string(control_subprotocol),
    boost::asio::any_io_executor executor = connection_executor());

struct ConnectedTlsPair {
    TlsWebSocket client;
    PeerConnection server;
};

// The same over TLS, to a peer serving TLS: verifies the peer's certificate against
// `client_context` (which must outlive the stream) for `host_name`.
ConnectedTlsPair connect_tls(
    TestPeer& peer, boost::asio::ssl::context& client_context, std::string host_name = "localhost",
    std::optional<std::string> subprotocol = std::string(control_subprotocol));

}  // namespace korvel::control::testing
