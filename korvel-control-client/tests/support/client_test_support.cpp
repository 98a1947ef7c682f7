/*
 * Lets the test thread play the server: it reads the client's commands off a `PeerConnection`,
 * checks their verb, and writes ok or error replies that echo the command's id. `accept_and_greet`
 * accepts a connection, checks the upgrade and answers `hello` in one step. `read_command` reports
 * a failure through gtest and returns null so the caller can stop. `wait_for_events` polls a
 * capturing sink until enough events arrive or time runs out.
 */
#include "support/client_test_support.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace korvel::control::testing {

ClientConfig client_config(std::string url, std::string token,
                           std::chrono::milliseconds reply_timeout,
                           std::chrono::milliseconds reconnect_backoff) {
    return ClientConfig{
        .url = std::move(url),
        .app = "ivr",
        .token = std::move(token),
        .reply_timeout = Duration::from_millis(static_cast<std::uint64_t>(reply_timeout.count())),
        .reconnect_backoff =
            Duration::from_millis(static_cast<std::uint64_t>(reconnect_backoff.count())),
        .protocol = 1,
    };
}

Json read_command(PeerConnection& connection, std::string_view verb) {
    const auto text = connection.read_text();
    if (!text) {
        // A non-fatal failure; the null return lets callers such as `answer_hello` skip their
        // reply.
        ADD_FAILURE() << "no command arrived; expected " << verb;
        return nullptr;
    }
    Json command = Json::parse(*text);
    // A command without a verb reads as the empty string and so never matches.
    if (command.value("verb", "") != verb) {
        ADD_FAILURE() << "expected " << verb << ", got " << *text;
        return nullptr;
    }
    return command;
}

void reply_ok(PeerConnection& connection, const Json& command, Json result) {
    // A command without an id gets a reply with an empty id.
    Json reply = {{"id", command.value("id", "")}, {"type", "reply"}, {"status", "ok"}};
    reply["result"] = std::move(result);
    EXPECT_TRUE(connection.send_text(reply.dump()));
}

void reply_error(PeerConnection& connection, const Json& command, std::string_view code,
                 std::string_view message) {
    const Json reply = {{"id", command.value("id", "")},
                        {"type", "reply"},
                        {"status", "error"},
                        {"error", {{"code", code}, {"message", message}}}};
    EXPECT_TRUE(connection.send_text(reply.dump()));
}

Json hello_result(std::string app, std::uint32_t protocol, std::string subprotocol) {
    return {
        {"app", std::move(app)}, {"protocol", protocol}, {"subprotocol", std::move(subprotocol)}};
}

Json answer_hello(PeerConnection& connection, Json result) {
    Json command = read_command(connection, "hello");
    if (!command.is_null()) reply_ok(connection, command, std::move(result));
    return command;
}

PeerConnection accept_and_greet(TestPeer& peer) {
    auto connection = peer.accept();
    // Throws rather than failing through gtest, because there is no connection to return by value.
    if (!connection) throw std::runtime_error("the client did not connect");
    if (!connection->upgraded()) throw std::runtime_error("the connection was not upgraded");
    answer_hello(*connection);
    return std::move(*connection);
}

bool closed_by_client(PeerConnection& connection) {
    // Every other message kind is skipped, and the loop continues until a close, the end of the
    // stream or the peer's timeout.
    for (;;) {
        const auto message = connection.next();
        switch (message.kind) {
            case PeerMessage::Kind::Close:
            case PeerMessage::Kind::Ended:
                return true;
            case PeerMessage::Kind::Timeout:
                return false;
            default:
                break;
        }
    }
}

std::vector<CapturedEvent> wait_for_events(const CapturingSink& sink, std::string_view message,
                                           std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto found = sink.with_message(message);
        // The count is checked before the deadline, so a poll that lands after the timeout still
        // returns what it found. With 10 ms sleeps, a 1000 ms timeout means roughly 100 polls.
        if (found.size() >= count || std::chrono::steady_clock::now() >= deadline) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace korvel::control::testing
