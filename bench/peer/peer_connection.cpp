/*
 * Serves one WebSocket control connection: it reads the HTTP upgrade request, echoes the
 * subprotocol only when the client offered it, accepts, and then runs a reader and a writer
 * coroutine until either ends. The reader passes each text message to PeerFrames and queues the
 * answer in an Outbox. The writer drains the Outbox one frame per message and sleeps on the Outbox
 * timer when nothing is due. Each add cancels that timer, which wakes the writer. Both coroutines
 * share the Outbox and PeerFrames on one thread without locks.
 */
#include "peer_connection.hpp"

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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

using Clock = std::chrono::steady_clock;

struct BurstProgress {
    EventBurst burst;
    std::uint64_t sent = 0;
    // PacedDigits: when the first event was due.
    Clock::time_point start;

    // Paced events fall due `sent / rate` seconds after `start`; with rate 4 and 6 sent, the next
    // is due 1.5 s after start, and the first is due at once because `start` is taken when the
    // burst is added.
    Clock::time_point next_due() const {
        return start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(static_cast<double>(sent) / burst.rate));
    }
};

// What the writer still has to send. Replies go before pushed events, so a command is
// answered at once even while a long burst is being written; a paced burst's events wait
// until they are due, behind everything else.
class Outbox {
  public:
    explicit Outbox(const asio::any_io_executor& executor)
        : wake_(executor, Clock::time_point::max()) {}

    // An unreadable command comes back with an empty reply, so it queues nothing.
    void add(FrameAnswer answer) {
        if (!answer.reply.empty()) replies_.push_back(std::move(answer.reply));
        for (auto& event : answer.events) events_.push_back(std::move(event));
        if (answer.burst) {
            const bool paced = answer.burst->kind == EventBurst::Kind::PacedDigits;
            (paced ? paced_ : bursts_).push_back({std::move(*answer.burst), 0, Clock::now()});
        }
        // Cancelling ends any pending wait; the woken writer retries take, and a later wait sets
        // the expiry afresh.
        wake_.cancel();
    }

    // The next frame to write, or nothing when no frame is due yet.
    std::optional<std::string> take(const PeerFrames& frames) {
        // Only the front paced burst is checked, so a paced burst that is not yet due holds back
        // every paced burst behind it.
        if (!replies_.empty()) return pop(replies_);
        if (!events_.empty()) return pop(events_);
        if (!bursts_.empty()) return take_from(bursts_, frames);
        if (!paced_.empty() && paced_.front().next_due() <= Clock::now())
            return take_from(paced_, frames);
        return std::nullopt;
    }

    // Until something is added or a paced event falls due.
    asio::awaitable<void> wait() {
        // With no paced burst, the wait lasts until add cancels it.
        wake_.expires_at(paced_.empty() ? Clock::time_point::max() : paced_.front().next_due());
        // as_tuple keeps both the expiry and the cancellation from throwing; either one just ends
        // the wait.
        co_await wake_.async_wait(use_tuple);
    }

  private:
    static std::string pop(std::deque<std::string>& queue) {
        std::string text = std::move(queue.front());
        queue.pop_front();
        return text;
    }

    static std::string take_from(std::deque<BurstProgress>& bursts, const PeerFrames& frames) {
        auto& progress = bursts.front();
        std::string text = frames.event_text(progress.burst, progress.sent);
        // PeerFrames creates bursts only with a count above zero, so a burst leaves its queue
        // right after its last frame.
        if (++progress.sent == progress.burst.count) bursts.pop_front();
        return text;
    }

    asio::steady_timer wake_;
    std::deque<std::string> replies_;
    std::deque<std::string> events_;
    std::deque<BurstProgress> bursts_;
    std::deque<BurstProgress> paced_;
};

// Splits on commas, trims spaces and tabs, and compares each item exactly and case-sensitively; an
// absent header arrives empty and gives false.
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
        // Any read error, a close included, ends the reader, and the `||` in serve_connection then
        // cancels the writer.
        if (error) co_return;
        std::string_view text(static_cast<const char*>(buffer.data().data()), size);
        outbox.add(frames.answer(text));
        // Consuming everything keeps the buffer holding only the next message, so the view above
        // always starts at offset zero.
        buffer.consume(buffer.size());
    }
}

// Writes every frame as a WebSocket message of its own, one write each, as a server does.
asio::awaitable<void> write_loop(Stream& ws, Outbox& outbox, const PeerFrames& frames) {
    for (;;) {
        auto text = outbox.take(frames);
        if (!text) {
            co_await outbox.wait();
            // When the reader ends, `||` cancels the writer while it waits. The timer then
            // completes quietly through as_tuple, so without this check the loop would go on
            // forever.
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return;
            continue;
        }
        auto [error, size] = co_await ws.async_write(asio::buffer(*text), use_tuple);
        if (error) co_return;
    }
}

}  // namespace

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket) {
    // Disables Nagle's algorithm so that small frames go out at once.
    socket.set_option(asio::ip::tcp::no_delay(true));
    Stream ws(std::move(socket));

    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_error, read_size] =
        co_await http::async_read(ws.next_layer(), buffer, request, use_tuple);
    // A request that is not a WebSocket upgrade just closes the socket.
    if (read_error || !websocket::is_upgrade(request)) co_return;

    const bool subprotocol_offered =
        offers_subprotocol(request[http::field::sec_websocket_protocol]);
    // No pings: the client under test is measured on the frames it asked for alone.
    ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30),
                                                  websocket::stream_base::none(), false});
    ws.set_option(websocket::stream_base::decorator(
        [subprotocol_offered](websocket::response_type& response) {
            if (subprotocol_offered) response.set(http::field::sec_websocket_protocol, subprotocol);
        }));
    // Accepts using the request already read, since its bytes have been consumed from the socket.
    auto [accept_error] = co_await ws.async_accept(request, use_tuple);
    if (accept_error) co_return;
    ws.text(true);

    // The Outbox timer runs on this coroutine's executor, which is the single-threaded io_context.
    Outbox outbox(co_await asio::this_coro::executor);
    PeerFrames frames;
    // Whichever loop finishes first cancels the other; `ws`, `outbox` and `frames` live in this
    // frame until both loops have returned.
    co_await (read_loop(ws, outbox, frames) || write_loop(ws, outbox, frames));
}

}  // namespace korvel::bench
