#pragma once
// The dialling side of a per-call connection, for tests of the server: a WebSocket client
// with chosen opening headers, and a raw HTTP dial for requests a WebSocket library would
// not send. Every operation is blocking and bounded by its timeout.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "support/timeout_factor.hpp"

namespace korvel::control::testing {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

inline const std::chrono::milliseconds dial_wait = scaled(std::chrono::milliseconds(5000));

// What the server answered to an opening request.
struct DialAnswer {
    unsigned status = 0;
    std::optional<std::string> subprotocol;
    std::string body;
};

// Writes an upgrade request carrying `headers` byte for byte, in order, and reads the
// response. Throws std::runtime_error when no response arrives.
DialAnswer dial_raw(const boost::asio::ip::tcp::endpoint& server, const HeaderLines& headers,
                    std::chrono::milliseconds timeout = dial_wait);

// Opens a TCP connection, writes nothing, and reports whether the server closed it
// within `timeout`.
bool closed_while_silent(const boost::asio::ip::tcp::endpoint& server,
                         std::chrono::milliseconds timeout);

class Dialer {
  public:
    // The WebSocket opening handshake with `Authorization: <authorization>`, offering the
    // control subprotocol. Throws std::runtime_error when it fails.
    static Dialer connect(const boost::asio::ip::tcp::endpoint& server,
                          std::string_view authorization);

    Dialer(Dialer&&) noexcept;
    Dialer& operator=(Dialer&&) noexcept;
    ~Dialer();

    // The subprotocol the server's 101 response named.
    const std::optional<std::string>& subprotocol() const;

    void send_text(std::string_view text);
    // The next text message; nullopt when the connection ended or nothing came in time.
    std::optional<std::string> read_text(std::chrono::milliseconds timeout = dial_wait);
    // The closing handshake; returns once the server has answered it.
    void close();

    struct Impl;

  private:
    explicit Dialer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::control::testing
