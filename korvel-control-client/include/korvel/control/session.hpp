#pragma once
// One open control connection: a writer task, a reader task, and the commands that
// wait for their replies.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvel/control/calls/call_transport.hpp"
#include "korvel/control/command.hpp"
#include "korvel/control/error.hpp"
#include "korvel/control/session_event_sink.hpp"
#include "korvel/control/wire/protocol.hpp"

namespace korvel::control {

// Shared by every session of one client or one server, so ids keep rising across
// reconnects and connections: c-1, c-2, ...
using RequestCounter = std::atomic<std::uint64_t>;
std::shared_ptr<RequestCounter> make_request_counter();

// The longest message a session reads, counted over all its frames. A longer one fails the
// read as a lost connection does: the session closes, and a client reconnects.
inline constexpr std::size_t message_size_limit = 16 * 1024 * 1024;

class Session final : public CallTransport, public std::enable_shared_from_this<Session> {
  public:
    // Takes over a connection whose opening handshake is complete and starts its
    // writer and reader tasks on the runtime. Once nothing at all has been read for
    // `idle_timeout` (and at most a fifteenth of it more), the connection is closed as lost;
    // half of it without a frame sends a ping, so a peer that answers keeps its connection
    // however quiet it is.
    // `Connection` is a PlainWebSocket or a TlsWebSocket (wire/websocket_stream.hpp).
    // The calls that its events start send through `call_transport`, or through this
    // session when there is none.
    template <class Connection>
    static std::shared_ptr<Session> start(Connection connection,
                                          std::shared_ptr<RequestCounter> request_counter,
                                          Duration reply_timeout, Duration idle_timeout,
                                          std::shared_ptr<SessionEventSink> event_sink,
                                          std::shared_ptr<CallTransport> call_transport = nullptr);

    ~Session() override;

    // Registers and queues the command on the calling thread; the reply, the reply
    // timeout or the session's close reaches `on_outcome`.
    void send_command(Command command, ReplyHandler on_outcome) override;

    // Only the first call acts; safe from any thread.
    void close();
    // Completes once the session is closed (at once if it already is).
    boost::asio::awaitable<void> closed();
    bool is_closed() const;
    // Asks the writer to send its Close message and finish; safe from any thread.
    void signal_writer_stop();
    // Hands the connection's reads to its event sink's consumer now, rather than at the
    // keep-alive's next look; safe from any thread.
    void follow_consumer();

    struct State;

  private:
    struct ConstructionKey {};

  public:
    // Only `start` can name the key; public so that make_shared can construct.
    Session(ConstructionKey, std::unique_ptr<State> state);

  private:
    void handle_frame(std::string_view text, SessionEventSink& sink,
                      const std::shared_ptr<CallTransport>& call_transport);
    void handle_reply(ReplyFrame reply);

    std::unique_ptr<State> state_;

    template <class Connection>
    friend struct SessionTasks;
    template <class Connection>
    friend class FrameReadLoop;
};

}  // namespace korvel::control
