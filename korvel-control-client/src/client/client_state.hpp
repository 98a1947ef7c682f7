#pragma once
// What a `ClientInner` holds, shared by the sources of the client.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korvel/control/calls/call_registry.hpp"
#include "korvel/control/client.hpp"
#include "korvel/control/session.hpp"
#include "support/notification.hpp"

namespace korvel::control {

struct ClientInner::State {
    explicit State(ClientConfig configuration)
        : config(std::move(configuration)), request_counter(make_request_counter()) {}

    const ClientConfig config;
    const std::shared_ptr<RequestCounter> request_counter;

    mutable std::mutex session_mutex;
    std::shared_ptr<Session> session;

    // Where the client's events go, and what the calls they start send through.
    struct Route {
        std::shared_ptr<CallRegistry> registry;
        std::shared_ptr<CallTransport> transport;
    };
    // Read on every event without a lock. A route replaced stays in `routes` for the
    // client's life, since a reader may still hold it; a client has one or two.
    std::atomic<const Route*> route{nullptr};
    std::mutex routes_mutex;
    std::vector<std::unique_ptr<const Route>> routes;

    Notification shutdown_notify;
    std::atomic<bool> shutdown_flag{false};
};

// The bodies behind `Client::connect`, `Client::store_session` and `Client::run`. Each holds
// its own reference to the client, so it may outlive the handle it was started from.
boost::asio::awaitable<Result<std::shared_ptr<Session>>> connect_client(
    std::shared_ptr<ClientInner> inner);
bool store_session(ClientInner& inner, std::shared_ptr<Session> session);
boost::asio::awaitable<Result<void>> run_client(std::shared_ptr<ClientInner> inner);

// Closes a session the way a shutdown does: the writer sends its Close and ends, and every
// waiting command fails with Closed.
inline void stop_session(Session& session) {
    session.signal_writer_stop();
    session.close();
}

}  // namespace korvel::control
