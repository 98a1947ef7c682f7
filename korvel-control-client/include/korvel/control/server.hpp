#pragma once
// Per-call-connect mode: the SIP server dials the application once per call, presenting
// the shared token; every accepted connection runs one session whose events reach the
// call registry together with that session.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "korvel/control/error.hpp"
#include "korvel/control/time.hpp"

namespace korvel::control {

class CallRegistry;

struct ServerConfig {
    // Only reported in the listening event.
    std::string app{};
    std::string token{};
    // Port 0 lets the operating system choose.
    boost::asio::ip::tcp::endpoint bind{};
    Duration reply_timeout{10, 0};
    // A connection whose opening handshake is not complete by then is closed.
    Duration handshake_timeout{30, 0};
    // An accepted connection on which nothing at all is read for this long is lost, and its
    // calls end; it is pinged after half of it without a frame, so a dialler that answers
    // may stay quiet for as long as it likes.
    Duration idle_timeout{15, 0};
};

// "0.0.0.0:8790", "[::1]:8790".
std::string socket_address_text(const boost::asio::ip::tcp::endpoint& address);

class Server {
  public:
    // Binds the listener: one address, one attempt. The only error is Config.
    static Result<std::shared_ptr<Server>> bind(ServerConfig config);

    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The address the operating system gave the listener (the chosen port for port 0).
    Result<boost::asio::ip::tcp::endpoint> local_addr() const;
    // Connections accepted from now on hand their events to `registry`, and their calls end
    // with their connection.
    void set_call_registry(std::shared_ptr<CallRegistry> registry);

    // Accepts until accepting fails, giving each connection a task of its own; cancelling
    // the caller stops accepting and leaves the listener bound and the connections running.
    // Any number of loops may share one server.
    boost::asio::awaitable<ClientError> serve();

    struct State;

  private:
    struct ConstructionKey {};

  public:
    // Only `bind` can name the key; public so that make_shared can construct.
    Server(ConstructionKey, std::shared_ptr<State> state);

  private:
    // Shared with the running accept loops, so a loop never outlives its listener.
    std::shared_ptr<State> state_;
};

}  // namespace korvel::control
