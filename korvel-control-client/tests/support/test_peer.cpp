/*
 * Runs a loopback WebSocket server on its own io_context thread for tests. An accept loop
 * snapshots the current PeerOptions for each TCP connection. serve then does the optional TLS
 * handshake and reads the opening HTTP request, after which it stays silent, refuses with a
 * status, or upgrades and reads frames. Each connection gets a Shared block that the peer thread's
 * StreamLink fills and the test thread's PeerConnection reads under its mutex; PeerConnection
 * actions are posted onto the link's executor and waited on for default_wait. Client helpers open
 * a plain or TLS WebSocket through run_blocking and pair it with the peer's accepted end.
 */
#include "support/test_peer.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace korvel::control::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Completion token that returns errors as the first tuple element instead of throwing, so each
// step below checks its error code inline.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Example: "Sec-WebSocket-Protocol" and "sec-websocket-protocol" compare equal. Only A-Z are
// folded, so other bytes must match exactly, and strings of different lengths are unequal at once.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// One TCP connection on the peer's side; lives on the peer's thread.
class Link {
  public:
    virtual ~Link() = default;
    // Hides the stream type, plain or TLS, so Shared can point at any connection; the callers in
    // this file invoke each member on the peer's thread.
    virtual asio::awaitable<bool> send_message(std::string data, bool text) = 0;
    virtual asio::awaitable<bool> send_raw(std::string bytes) = 0;
    virtual asio::awaitable<bool> send_close(std::uint16_t code, std::string reason) = 0;
    virtual void close_tcp() = 0;
    virtual void reset_tcp() = 0;
    virtual void stop() = 0;
    // The stream's executor, which callers post to so that stream operations stay on the peer's
    // thread.
    virtual asio::any_io_executor executor() = 0;
};

// The link is held by this coroutine's frame so that it stays alive until `operation` finishes,
// even after the caller drops its own reference.
asio::awaitable<bool> keeping(std::shared_ptr<Link> link, asio::awaitable<bool> operation) {
    (void)link;
    co_return co_await std::move(operation);
}

}  // namespace

// Per-connection state shared by the test thread's PeerConnection and the peer thread's
// StreamLink. `request` and `upgraded` are written before hand_out, whose mutex publishes them to
// whoever takes the connection from accept. The inbox and counters are guarded by `mutex`.
struct PeerConnection::Shared {
    OpeningRequest request;
    bool upgraded = false;
    // Weak so that a PeerConnection does not own the link; the peer's `links` list holds the
    // strong reference, and actions on an expired link do nothing.
    std::weak_ptr<Link> link;

    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<PeerMessage> inbox;
    // Counted from the control frames the peer reads, and waited on through the same condition
    // variable as the inbox.
    std::size_t pings = 0;
    std::size_t pongs = 0;

    void push(PeerMessage message) {
        {
            std::lock_guard lock(mutex);
            inbox.push_back(std::move(message));
        }
        arrived.notify_all();
    }

    // A Close changes no counter but still wakes waiters, which then recheck their predicate.
    void count(websocket::frame_type kind) {
        {
            std::lock_guard lock(mutex);
            if (kind == websocket::frame_type::ping) ++pings;
            if (kind == websocket::frame_type::pong) ++pongs;
        }
        arrived.notify_all();
    }

    // Runs `operation`, which does not wait, on the link on the peer's thread, and waits
    // for it.
    template <class Operation>
    void on_link_now(Operation operation) {
        auto alive = link.lock();
        if (!alive) return;
        // The promise lets the test thread wait for the posted handler; a timeout after
        // default_wait returns silently.
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        asio::post(alive->executor(), [alive, done, operation] {
            operation(*alive);
            done->set_value();
        });
        // Drops the test thread's reference before waiting, so the copy held by the posted handler
        // keeps the link alive while it runs.
        alive.reset();
        finished.wait_for(default_wait);
    }

    // Runs `operation` of the link on the peer's thread and waits for it.
    template <class Operation>
    bool on_link(Operation operation) {
        auto alive = link.lock();
        if (!alive) return false;
        auto executor = alive->executor();
        // The Link coroutines do not start until awaited, so calling `operation` here only builds
        // the awaitable. Its body runs on the link's executor, with `keeping` holding the link
        // until it ends.
        auto future = asio::co_spawn(executor, keeping(alive, operation(*alive)), asio::use_future);
        alive.reset();
        // An operation not finished by default_wait reports false, while the spawned coroutine
        // keeps running on the peer's thread.
        if (future.wait_for(default_wait) != std::future_status::ready) return false;
        return future.get();
    }
};

namespace {

// Concrete link for one stream type. It owns the stream and the TLS context the stream was built
// on, and feeds what it reads into Shared.
template <class Stream>
class StreamLink final : public Link {
  public:
    StreamLink(Stream stream, std::shared_ptr<asio::ssl::context> tls,
               std::shared_ptr<PeerConnection::Shared> shared)
        : tls_(std::move(tls)), stream_(std::move(stream)), shared_(std::move(shared)) {}

    Stream& stream() { return stream_; }
    PeerConnection::Shared& shared() { return *shared_; }

    // The control callback is installed before the first read, so every ping and pong is counted;
    // Beast answers pings on its own while reading. Data messages enter the inbox as Text or
    // Binary according to the frame's text flag.
    asio::awaitable<void> read_frames() {
        stream_.control_callback([shared = shared_](websocket::frame_type kind,
                                                    beast::string_view) { shared->count(kind); });
        for (;;) {
            beast::flat_buffer buffer;
            auto [error, size] = co_await stream_.async_read(buffer, use_tuple);
            // After stop(), the cancelled read ends with an error that must not reach the inbox as
            // Ended, so any result is dropped.
            if (stopped_) co_return;
            // Beast has already answered the client's Close by the time the read reports closed.
            if (error == websocket::error::closed) {
                PeerMessage message{PeerMessage::Kind::Close, {}, {}, {}};
                const auto& reason = stream_.reason();
                // A Close with an empty payload reports close_code::none, which is left out so
                // that close_code stays empty.
                if (reason.code != websocket::close_code::none) message.close_code = reason.code;
                message.close_reason = std::string(reason.reason.data(), reason.reason.size());
                shared_->push(std::move(message));
                co_return;
            }
            // Any other error, such as end of stream or a reset, ends the connection without a
            // Close.
            if (error) {
                shared_->push({PeerMessage::Kind::Ended, error.message(), {}, {}});
                co_return;
            }
            shared_->push({stream_.got_text() ? PeerMessage::Kind::Text : PeerMessage::Kind::Binary,
                           beast::buffers_to_string(buffer.data()),
                           {},
                           {}});
        }
    }

    asio::awaitable<bool> send_message(std::string data, bool text) override {
        // The stream's text flag is set again before every write, so it never carries over from
        // the previous message.
        stream_.text(text);
        auto [error, size] = co_await stream_.async_write(asio::buffer(data), use_tuple);
        co_return !error;
    }

    // The WebSocket stream may write on its own while raw bytes go out (the reply to the
    // client's Close), which the TCP stream's checks take for a second write in flight; on a
    // plain connection the bytes therefore go to the socket itself. Both run on the peer's one
    // thread, so they never overlap in time, only in order.
    asio::awaitable<bool> send_raw(std::string bytes) override {
        if constexpr (std::is_same_v<Stream, PlainWebSocket>) {
            auto& socket = beast::get_lowest_layer(stream_).socket();
            auto [error, size] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
            co_return !error;
        } else {
            // On TLS the bytes go through the stream beneath the WebSocket framing, the one the
            // opening request was read from, so they are still encrypted.
            auto [error, size] =
                co_await asio::async_write(stream_.next_layer(), asio::buffer(bytes), use_tuple);
            co_return !error;
        }
    }

    asio::awaitable<bool> send_close(std::uint16_t code, std::string reason) override {
        // The code is cast as is, so tests can send any 16-bit value, including ones outside the
        // known close codes.
        websocket::close_reason close{static_cast<websocket::close_code>(code), reason};
        auto [error] = co_await stream_.async_close(close, use_tuple);
        co_return !error;
    }

    void close_tcp() override {
        // Shutdown sends FIN before close. Errors are ignored because the socket may already be
        // closed, for instance by shut_down or an earlier call.
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream_).socket().close(ignored);
    }

    void reset_tcp() override {
        boost::system::error_code ignored;
        auto& socket = beast::get_lowest_layer(stream_).socket();
        // Linger on with a zero timeout makes close send a reset instead of a FIN and discard
        // unsent data.
        socket.set_option(tcp::socket::linger(true, 0), ignored);
        socket.close(ignored);
    }

    // The pending read ends without touching the connection, and none follows it.
    void stop() override {
        // Set before cancel so that read_frames, resumed by the cancellation, sees it and returns
        // without pushing.
        stopped_ = true;
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream_).socket().cancel(ignored);
    }

    asio::any_io_executor executor() override { return stream_.get_executor(); }

  private:
    // Declared before stream_ so it is destroyed after the stream, since members are destroyed in
    // reverse order.
    std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that uses it
    Stream stream_;
    std::shared_ptr<PeerConnection::Shared> shared_;
    // Touched only on the peer's thread, so it needs no lock.
    bool stopped_ = false;
};

using ServerTlsWebSocket = TlsWebSocket;

// Copies the method, the target and every header in the order received, duplicates included, so
// the request outlives Beast's request object.
OpeningRequest capture(const http::request<http::string_body>& request) {
    OpeningRequest captured;
    captured.method = std::string(request.method_string());
    captured.target = std::string(request.target());
    for (const auto& field : request)
        captured.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return captured;
}

}  // namespace

// Returns nullopt when the name is absent, which differs from a header present with an empty
// value.
std::optional<std::string> OpeningRequest::header(std::string_view name) const {
    for (const auto& [field, value] : headers)
        if (ascii_iequal(field, name)) return value;
    return std::nullopt;
}

PeerConnection::PeerConnection(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

const OpeningRequest& PeerConnection::request() const {
    return shared_->request;
}

bool PeerConnection::upgraded() const {
    return shared_->upgraded;
}

PeerMessage PeerConnection::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->arrived.wait_for(lock, timeout, [&] { return !shared_->inbox.empty(); }))
        return PeerMessage{};
    PeerMessage message = std::move(shared_->inbox.front());
    shared_->inbox.pop_front();
    return message;
}

std::optional<std::string> PeerConnection::read_text(std::chrono::milliseconds timeout) {
    // Takes the next message whatever its kind, so a Binary or Close message read here is gone
    // from the inbox.
    auto message = next(timeout);
    if (message.kind != PeerMessage::Kind::Text) return std::nullopt;
    return std::move(message.data);
}

bool PeerConnection::send_text(std::string_view text) {
    // The text is copied into the lambda because the string_view may not outlive the call; the
    // write itself runs on the peer's thread.
    return shared_->on_link(
        [data = std::string(text)](Link& link) { return link.send_message(data, true); });
}

bool PeerConnection::send_binary(std::string_view data) {
    return shared_->on_link(
        [bytes = std::string(data)](Link& link) { return link.send_message(bytes, false); });
}

bool PeerConnection::send_raw(std::string_view bytes) {
    return shared_->on_link([raw = std::string(bytes)](Link& link) { return link.send_raw(raw); });
}

// Waits at most default_wait like the other sends, so a client that never answers the Close yields
// false.
bool PeerConnection::send_close(std::uint16_t code, std::string_view reason) {
    return shared_->on_link(
        [code, text = std::string(reason)](Link& link) { return link.send_close(code, text); });
}

void PeerConnection::close_tcp() {
    // Posted and awaited because the socket belongs to the peer's thread; nothing happens once the
    // link has expired.
    shared_->on_link_now([](Link& link) { link.close_tcp(); });
}

void PeerConnection::reset_tcp() {
    shared_->on_link_now([](Link& link) { link.reset_tcp(); });
}

void PeerConnection::stop() {
    shared_->on_link_now([](Link& link) { link.stop(); });
}

// Returns the count reached: below `count` after a timeout, or above it when more pings arrived.
std::size_t PeerConnection::wait_for_pings(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared_->mutex);
    shared_->arrived.wait_for(lock, timeout, [&] { return shared_->pings >= count; });
    return shared_->pings;
}

std::size_t PeerConnection::wait_for_pongs(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared_->mutex);
    shared_->arrived.wait_for(lock, timeout, [&] { return shared_->pongs >= count; });
    return shared_->pongs;
}

// Example: a final Text frame with a 5-byte payload is 0x81, 0x05, then the payload. With 300
// bytes the header is 0x81, 126, 0x01, 0x2C; with 70000 bytes it is 127 and eight big-endian
// length bytes. The mask bit is never set.
std::string frame_bytes(Opcode opcode, bool fin, std::string_view payload) {
    std::string bytes;
    // The FIN bit is 0x80, and the low four bits carry the opcode.
    bytes.push_back(static_cast<char>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode)));
    const std::uint64_t size = payload.size();
    if (size < 126) {
        bytes.push_back(static_cast<char>(size));
    } else if (size <= 0xffff) {
        bytes.push_back(static_cast<char>(126));
        // Each cast keeps only the low byte of the shifted size, which yields the length
        // big-endian.
        for (int shift = 8; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<char>(size >> shift));
    } else {
        bytes.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<char>(size >> shift));
    }
    bytes.append(payload);
    return bytes;
}

// The peer's server state. `mutex` guards `ready` and `options`, which the test thread also reads
// and writes.
struct TestPeer::Impl {
    // Binding port 0 lets the system pick a free port, which port() reads back from the acceptor.
    explicit Impl(PeerOptions initial)
        : acceptor(context,
                   tcp::endpoint(initial.ipv6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                              : asio::ip::address(asio::ip::address_v4::loopback()),
                                 0)),
          ipv6(initial.ipv6),
          options(std::move(initial)) {}

    // Each accepted socket is served by its own detached coroutine, so the loop takes the next
    // connection at once. Any accept error, including the one from closing the acceptor, ends the
    // loop.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [error, socket] =
                co_await acceptor.async_accept(context.get_executor(), use_tuple);
            if (error || stopping) co_return;
            PeerOptions current;
            {
                std::lock_guard lock(mutex);
                // A snapshot under the lock, because set_options runs on the test thread; a
                // connection keeps the options it was accepted with.
                current = options;
            }
            if (current.tls) {
                ServerTlsWebSocket stream(std::move(socket), *current.tls);
                asio::co_spawn(context, serve(std::move(stream), current), asio::detached);
            } else {
                PlainWebSocket stream(std::move(socket));
                asio::co_spawn(context, serve(std::move(stream), current), asio::detached);
            }
        }
    }

    template <class Stream>
    asio::awaitable<void> serve(Stream stream, PeerOptions current) {
        // A connection accepted just as shut_down ran is dropped before it joins `links`.
        if (stopping) co_return;
        auto shared = std::make_shared<PeerConnection::Shared>();
        auto link = std::make_shared<StreamLink<Stream>>(std::move(stream), current.tls, shared);
        // Also kept in `links`, so the link lives on after this coroutine ends and shut_down can
        // close it.
        shared->link = link;
        links.push_back(link);
        auto& ws = link->stream();

        if constexpr (std::is_same_v<Stream, ServerTlsWebSocket>) {
            // TLS must be set up before the HTTP request can be read. A failed handshake means
            // accept() never sees the connection.
            auto [error] = co_await ws.next_layer().next_layer().async_handshake(
                asio::ssl::stream_base::server, use_tuple);
            if (error) co_return;
        }

        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        auto [read_error, size] =
            co_await http::async_read(ws.next_layer(), buffer, request, use_tuple);
        // A connection that drops before sending a complete request is never handed out.
        if (read_error) co_return;
        shared->request = capture(request);

        // Hands out without answering; the socket stays open in `links` until the client gives up
        // or the peer shuts down.
        if (current.silent) {
            hand_out(shared);
            co_return;
        }
        if (current.refuse_status) {
            // Example: refuse_status 403 yields a 403 response in the client's HTTP version, with
            // the text/plain refuse_body and Connection: close.
            http::response<http::string_body> response{
                static_cast<http::status>(*current.refuse_status), request.version()};
            response.set(http::field::content_type, "text/plain");
            response.body() = current.refuse_body;
            response.keep_alive(false);
            response.prepare_payload();
            auto [write_error, written] =
                co_await http::async_write(ws.next_layer(), response, use_tuple);
            (void)write_error;
            // Handed out before the socket closes, whether or not the response was written, so the
            // test sees a connection whose upgraded() is false.
            hand_out(shared);
            link->close_tcp();
            co_return;
        }

        // The subprotocol is answered as configured, whatever the client asked for; none leaves
        // the header out.
        ws.set_option(websocket::stream_base::decorator(
            [subprotocol = current.subprotocol](websocket::response_type& response) {
                if (subprotocol) response.set(http::field::sec_websocket_protocol, *subprotocol);
            }));
        auto [accept_error] = co_await ws.async_accept(request, use_tuple);
        if (accept_error) co_return;
        // Set before hand_out, so the test thread receives the connection through the mutex and
        // sees true.
        shared->upgraded = true;
        hand_out(shared);
        // Runs until the client closes, the connection fails or stop() is called.
        co_await link->read_frames();
    }

    void hand_out(std::shared_ptr<PeerConnection::Shared> shared) {
        {
            std::lock_guard lock(mutex);
            ready.emplace_back(std::move(shared));
        }
        handed_out.notify_all();
    }

    // Runs on the peer's thread. Closing the acceptor ends accept_loop, and closing each socket
    // ends every pending read, so io_context::run returns.
    void shut_down() {
        stopping = true;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        for (const auto& link : links) link->close_tcp();
    }

    // Declared first so that everything bound to it goes before it.
    asio::io_context context;
    tcp::acceptor acceptor;
    bool ipv6;
    // Runs the io_context; the destructor joins it.
    std::thread thread;
    // The peer's thread only.
    std::vector<std::shared_ptr<Link>> links;
    // Checked by accept_loop and serve so that no new connection starts once shut_down has run.
    bool stopping = false;

    std::mutex mutex;
    std::condition_variable handed_out;
    // Filled by the peer's thread and emptied by accept() on the test thread.
    std::deque<PeerConnection> ready;
    PeerOptions options;
};

TestPeer::TestPeer(PeerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
    // The accept loop is spawned before the thread starts, so run() has work and does not return
    // at once.
    asio::co_spawn(impl_->context, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->context.run(); });
}

TestPeer::~TestPeer() {
    // Closing every socket ends every pending operation, so the thread runs out of work.
    asio::post(impl_->context, [impl = impl_.get()] { impl->shut_down(); });
    impl_->thread.join();
}

std::uint16_t TestPeer::port() const {
    return impl_->acceptor.local_endpoint().port();
}

std::string TestPeer::host() const {
    // The brackets let the IPv6 address stand before the port in a URL.
    return impl_->ipv6 ? "[::1]" : "127.0.0.1";
}

std::string TestPeer::url(std::string_view path) const {
    bool tls;
    {
        std::lock_guard lock(impl_->mutex);
        tls = impl_->options.tls != nullptr;
    }
    return std::string(tls ? "wss://" : "ws://") + host() + ":" + std::to_string(port()) +
           std::string(path);
}

void TestPeer::set_options(PeerOptions options) {
    std::lock_guard lock(impl_->mutex);
    impl_->options = std::move(options);
}

// Connections come out in the order their handshakes finished, which may differ from the order
// they were accepted.
std::optional<PeerConnection> TestPeer::accept(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->handed_out.wait_for(lock, timeout, [&] { return !impl_->ready.empty(); }))
        return std::nullopt;
    PeerConnection connection = std::move(impl_->ready.front());
    impl_->ready.pop_front();
    return connection;
}

namespace {

// Wrapped in an optional: an awaitable's result must be default-constructible.
template <class Stream>
asio::awaitable<std::optional<Stream>> open_client(Stream ws, tcp::endpoint endpoint,
                                                   std::string host,
                                                   std::optional<std::string> subprotocol) {
    // Each step throws with its name in the message; run_blocking turns that into
    // std::runtime_error with the same text.
    auto [connect_error] = co_await beast::get_lowest_layer(ws).async_connect(endpoint, use_tuple);
    if (connect_error) throw std::runtime_error("connect: " + connect_error.message());
    if constexpr (std::is_same_v<Stream, TlsWebSocket>) {
        // SNI and the certificate check need the bare address, so "[::1]" becomes "::1"; other
        // names pass unchanged.
        const std::string name = host == "[::1]" ? "::1" : host;
        // Sets the server name that the TLS ClientHello carries, before the handshake starts.
        SSL_set_tlsext_host_name(ws.next_layer().next_layer().native_handle(), name.c_str());
        ws.next_layer().next_layer().set_verify_callback(asio::ssl::host_name_verification(name));
        auto [tls_error] = co_await ws.next_layer().next_layer().async_handshake(
            asio::ssl::stream_base::client, use_tuple);
        if (tls_error) throw std::runtime_error("tls handshake: " + tls_error.message());
    }
    ws.set_option(websocket::stream_base::decorator(
        [subprotocol = std::move(subprotocol)](websocket::request_type& request) {
            if (subprotocol) request.set(http::field::sec_websocket_protocol, *subprotocol);
        }));
    auto [handshake_error] = co_await ws.async_handshake(
        host + ":" + std::to_string(endpoint.port()), "/control/ws", use_tuple);
    if (handshake_error) throw std::runtime_error("handshake: " + handshake_error.message());
    co_return std::optional<Stream>(std::move(ws));
}

tcp::endpoint endpoint_of(const TestPeer& peer) {
    // The address family follows host(), so the client dials the same loopback address the peer
    // listens on.
    return tcp::endpoint(peer.host() == "[::1]"
                             ? asio::ip::address(asio::ip::address_v6::loopback())
                             : asio::ip::address(asio::ip::address_v4::loopback()),
                         peer.port());
}

PeerConnection accepted(TestPeer& peer) {
    // Waits default_wait for a handed-out connection; a refusing or silent peer still hands one
    // out.
    auto server = peer.accept();
    if (!server) throw std::runtime_error("the peer did not accept the connection");
    return std::move(*server);
}

}  // namespace

ConnectedPair connect_plain(TestPeer& peer, std::optional<std::string> subprotocol,
                            asio::any_io_executor executor) {
    // The client is fully opened first. accept() then takes the oldest handed-out connection,
    // which is this one when no other is waiting.
    auto client = run_blocking(open_client(PlainWebSocket(executor), endpoint_of(peer), peer.host(),
                                           std::move(subprotocol)));
    return ConnectedPair{std::move(*client), accepted(peer)};
}

ConnectedTlsPair connect_tls(TestPeer& peer, boost::asio::ssl::context& client_context,
                             std::string host_name, std::optional<std::string> subprotocol) {
    auto client =
        run_blocking(open_client(TlsWebSocket(connection_executor(), client_context),
                                 endpoint_of(peer), std::move(host_name), std::move(subprotocol)));
    return ConnectedTlsPair{std::move(*client), accepted(peer)};
}

}  // namespace korvel::control::testing
