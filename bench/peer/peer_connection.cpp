#include "peer_connection.hpp"

#include <chrono>
#include <deque>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "peer_frames.hpp"

namespace korvel::bench {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

using Stream = websocket::stream<asio::ip::tcp::socket>;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view subprotocol = "korvel-control.v1";

struct BurstProgress {
    EventBurst burst;
    std::uint64_t sent = 0;
};

// What the writer still has to send. Replies go before pushed events, so a command is
// answered at once even while a long burst is being written.
class Outbox {
  public:
    explicit Outbox(const asio::any_io_executor& executor)
        : wake_(executor, asio::steady_timer::time_point::max()) {}

    void add(FrameAnswer answer) {
        ++added_;
        if (!answer.reply.empty()) replies_.push_back(std::move(answer.reply));
        if (answer.burst) bursts_.push_back({std::move(*answer.burst)});
        wake_.cancel();
    }

    bool empty() const { return replies_.empty() && bursts_.empty(); }
    // How many answers have been added so far.
    std::uint64_t added() const { return added_; }

    // The next frame to write; the outbox must not be empty.
    std::string take(const PeerFrames& frames) {
        if (!replies_.empty()) {
            std::string text = std::move(replies_.front());
            replies_.pop_front();
            return text;
        }
        auto& progress = bursts_.front();
        std::string text = frames.event_text(progress.burst, progress.sent);
        if (++progress.sent == progress.burst.count) bursts_.pop_front();
        return text;
    }

    asio::awaitable<void> wait() {
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(use_tuple);
    }

  private:
    asio::steady_timer wake_;
    std::deque<std::string> replies_;
    std::deque<BurstProgress> bursts_;
    std::uint64_t added_ = 0;
};

bool offers_subprotocol(std::string_view header) {
    while (!header.empty()) {
        auto comma = header.find(',');
        auto item = header.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item == subprotocol) return true;
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    return false;
}

asio::awaitable<void> read_loop(Stream& ws, Outbox& outbox, PeerFrames& frames) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [error, size] = co_await ws.async_read(buffer, use_tuple);
        if (error) co_return;
        std::string_view text(static_cast<const char*>(buffer.data().data()), size);
        outbox.add(frames.answer(text));
        buffer.consume(buffer.size());
    }
}

// Appends one unmasked, unfragmented text frame, as a server sends it.
void append_text_frame(std::string& out, std::string_view text) {
    out.push_back(static_cast<char>(0x81));
    const std::uint64_t size = text.size();
    if (size < 126) {
        out.push_back(static_cast<char>(size));
    } else if (size <= 0xFFFF) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(size >> 8));
        out.push_back(static_cast<char>(size & 0xFF));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
    out.append(text);
}

// Frames what is queued itself and writes it to the socket in one write: a peer that wrote
// one message per write would be what limits the benchmark. The stream never writes on
// its own (no pings), so nothing else writes to the socket between these.
asio::awaitable<void> write_loop(Stream& ws, Outbox& outbox, const PeerFrames& frames) {
    constexpr std::size_t burst_bytes = 64 * 1024;
    std::string out;
    for (;;) {
        if (outbox.empty()) {
            co_await outbox.wait();
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return;
            continue;
        }
        // Lets the reader answer the commands it has already read first, so they leave in
        // one write: it adds one per turn until it has to wait for the socket.
        for (auto seen = outbox.added();; seen = outbox.added()) {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            if (outbox.added() == seen) break;
        }
        out.clear();
        while (!outbox.empty() && out.size() < burst_bytes)
            append_text_frame(out, outbox.take(frames));
        auto [error, size] =
            co_await asio::async_write(ws.next_layer(), asio::buffer(out), use_tuple);
        if (error) co_return;
    }
}

}  // namespace

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket) {
    socket.set_option(asio::ip::tcp::no_delay(true));
    Stream ws(std::move(socket));

    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_error, read_size] =
        co_await http::async_read(ws.next_layer(), buffer, request, use_tuple);
    if (read_error || !websocket::is_upgrade(request)) co_return;

    const bool subprotocol_offered =
        offers_subprotocol(request[http::field::sec_websocket_protocol]);
    // No pings: the writer frames its own messages, and nothing else may write.
    ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30),
                                                  websocket::stream_base::none(), false});
    ws.set_option(websocket::stream_base::decorator(
        [subprotocol_offered](websocket::response_type& response) {
            if (subprotocol_offered) response.set(http::field::sec_websocket_protocol, subprotocol);
        }));
    auto [accept_error] = co_await ws.async_accept(request, use_tuple);
    if (accept_error) co_return;
    ws.text(true);

    Outbox outbox(co_await asio::this_coro::executor);
    PeerFrames frames;
    co_await (read_loop(ws, outbox, frames) || write_loop(ws, outbox, frames));
}

}  // namespace korvel::bench
