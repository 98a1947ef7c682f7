#pragma once
// The one error type of the protocol client, carried as a value.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include "korvel/control/time.hpp"
#include "korvel/control/wire/error_code.hpp"

namespace korvel::control {

// A failure of the JSON writer or reader, with the layer's own description.
struct JsonError {
    std::string text;
};

class ClientError {
  public:
    enum class Kind {
        Rejected,
        Unauthorized,
        Handshake,
        Closed,
        Timeout,
        WebSocket,
        Serialization,
        Config,
    };

    // `Result<T>::error()` needs a default; it is Closed, the variant without data.
    ClientError() = default;

    static ClientError rejected(ControlErrorCode code, std::string message);
    static ClientError unauthorized(std::uint16_t http_status);
    static ClientError handshake(std::string text);
    static ClientError closed();
    static ClientError timeout(Duration reply_timeout);
    static ClientError websocket(std::string text);
    static ClientError serialization(std::string text);
    static ClientError config(std::string text);

    // An error of the WebSocket/TLS/TCP layers. `http_status` is the status of the
    // response when the server answered the opening handshake without upgrading.
    static ClientError from_ws_error(boost::system::error_code error,
                                     std::optional<std::uint16_t> http_status = std::nullopt);
    static ClientError from_json_error(JsonError error);

    Kind kind() const { return kind_; }
    // The server's code; present for Rejected only.
    std::optional<ControlErrorCode> code() const { return code_; }
    // The text carried by Rejected, Handshake, WebSocket, Serialization and Config.
    const std::string& text() const { return text_; }
    std::uint16_t http_status() const { return http_status_; }
    Duration duration() const { return duration_; }

    // The display text.
    std::string fmt() const;

    friend bool operator==(const ClientError&, const ClientError&) = default;

  private:
    explicit ClientError(Kind kind) : kind_(kind) {}

    Kind kind_ = Kind::Closed;
    std::optional<ControlErrorCode> code_;
    std::string text_;
    std::uint16_t http_status_ = 0;
    Duration duration_;
};

// What `Result<T>::value()` throws when a caller insists on a value that is not there.
class ClientErrorException : public std::runtime_error {
  public:
    explicit ClientErrorException(ClientError error);
    const ClientError& error() const { return error_; }

  private:
    ClientError error_;
};

// Lets `Result<T>::value()` throw when a caller insists on a value that is not there.
[[noreturn]] void throw_exception_from_error(const ClientError& error,
                                             const boost::source_location& location);
// The same for a read or write result of the JSON layer (a std::runtime_error with its text).
[[noreturn]] void throw_exception_from_error(const JsonError& error,
                                             const boost::source_location& location);

template <class T>
using Result = boost::system::result<T, ClientError>;

}  // namespace korvel::control
