#pragma once
// Scripting the server's side of client-mode tests: reading commands off a test peer,
// answering them.

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/control/client.hpp"
#include "korvel/control/support/runtime.hpp"
#include "korvel/control/wire/protocol.hpp"
#include "support/capturing_sink.hpp"
#include "support/test_peer.hpp"

namespace korvel::control::testing {

// Starts `body` on the runtime and returns at once; the test thread meanwhile plays the server.
template <class T>
std::future<T> start(boost::asio::awaitable<T> body) {
    return boost::asio::co_spawn(runtime_executor(), std::move(body), boost::asio::use_future);
}

// The future's value, or a test failure (and an exception) when it is not ready in time.
template <class T>
T finish(std::future<T>& future, std::chrono::milliseconds timeout = default_wait) {
    if (future.wait_for(timeout) != std::future_status::ready)
        throw std::runtime_error("the client did not finish in time");
    return future.get();
}

ClientConfig client_config(
    std::string url, std::string token = "secret",
    std::chrono::milliseconds reply_timeout = scaled(std::chrono::seconds(5)),
    std::chrono::milliseconds reconnect_backoff = std::chrono::milliseconds(100));

// The next text message as a command with this verb; null and a test failure otherwise.
Json read_command(PeerConnection& connection, std::string_view verb);
void reply_ok(PeerConnection& connection, const Json& command, Json result);
void reply_error(PeerConnection& connection, const Json& command, std::string_view code,
                 std::string_view message);

Json hello_result(std::string app = "ivr", std::uint32_t protocol = 1,
                  std::string subprotocol = "korvel-control.v1");
// Reads `hello` and accepts it; returns the command.
Json answer_hello(PeerConnection& connection, Json result = hello_result());

// Accepts the client's next connection, which must upgrade, and answers its hello.
PeerConnection accept_and_greet(TestPeer& peer);

// Whether the client closes this connection (a Close frame or the end of the stream) before
// the peer's wait runs out; messages before that are skipped.
bool closed_by_client(PeerConnection& connection);

// The events with this message, once there are `count` of them (fewer after the timeout).
std::vector<CapturedEvent> wait_for_events(const CapturingSink& sink, std::string_view message,
                                           std::size_t count,
                                           std::chrono::milliseconds timeout = default_wait);

}  // namespace korvel::control::testing
