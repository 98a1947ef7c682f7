/*
 * Builds ClientError values through one named constructor per kind, each filling only the members
 * its kind uses, and renders any kind as user-facing text. from_ws_error and from_json_error map
 * lower-level failures onto those kinds. ClientErrorException carries both the formatted message
 * and the error itself. The two throw_exception_from_error overloads throw through
 * boost::throw_exception with the caller's source location.
 */
#include "korvel/control/error.hpp"

#include <boost/beast/websocket/error.hpp>
#include <boost/throw_exception.hpp>

namespace korvel::control {

// fmt tests code_ before using it, and Rejected is the kind that sets it.
ClientError ClientError::rejected(ControlErrorCode code, std::string message) {
    ClientError error(Kind::Rejected);
    error.code_ = code;
    error.text_ = std::move(message);
    return error;
}

ClientError ClientError::unauthorized(std::uint16_t http_status) {
    ClientError error(Kind::Unauthorized);
    error.http_status_ = http_status;
    return error;
}

ClientError ClientError::handshake(std::string text) {
    ClientError error(Kind::Handshake);
    error.text_ = std::move(text);
    return error;
}

ClientError ClientError::closed() {
    return ClientError(Kind::Closed);
}

ClientError ClientError::timeout(Duration reply_timeout) {
    ClientError error(Kind::Timeout);
    error.duration_ = reply_timeout;
    return error;
}

ClientError ClientError::websocket(std::string text) {
    ClientError error(Kind::WebSocket);
    error.text_ = std::move(text);
    return error;
}

ClientError ClientError::serialization(std::string text) {
    ClientError error(Kind::Serialization);
    error.text_ = std::move(text);
    return error;
}

ClientError ClientError::config(std::string text) {
    ClientError error(Kind::Config);
    error.text_ = std::move(text);
    return error;
}

ClientError ClientError::from_ws_error(boost::system::error_code error,
                                       std::optional<std::uint16_t> http_status) {
    // The order of checks matters. The websocket closed error maps to Closed even when a status is
    // given, and any other error with a status maps to Unauthorized, whatever that status is.
    if (error == boost::beast::websocket::error::closed) return closed();
    if (http_status) return unauthorized(*http_status);
    return websocket(error.message());
}

ClientError ClientError::from_json_error(JsonError error) {
    return serialization(std::move(error.text));
}

std::string ClientError::fmt() const {
    switch (kind_) {
        case Kind::Rejected: {
            std::string out = "control command rejected (";
            // With no code, the parentheses stay empty.
            if (code_) out += display_name(*code_);
            out += "): ";
            out += text_;
            return out;
        }
        case Kind::Unauthorized:
            return "unauthorized: the control token was rejected (HTTP " +
                   std::to_string(http_status_) + ")";
        case Kind::Handshake:
            return "handshake failed: " + text_;
        case Kind::Closed:
            return "control connection is closed";
        case Kind::Timeout:
            // A reply timeout of 1500 ms reads "after 1.5s".
            return "timed out awaiting a reply after " + format_duration_short(duration_);
        case Kind::WebSocket:
            return "websocket error: " + text_;
        case Kind::Serialization:
            return "serialization error: " + text_;
        case Kind::Config:
            return "configuration error: " + text_;
    }
    return {};
}

// The base is initialised first, so the message is formatted before error is moved into the
// member.
ClientErrorException::ClientErrorException(ClientError error)
    : std::runtime_error(error.fmt()), error_(std::move(error)) {}

void throw_exception_from_error(const ClientError& error, const boost::source_location& location) {
    boost::throw_exception(ClientErrorException(error), location);
}

void throw_exception_from_error(const JsonError& error, const boost::source_location& location) {
    // This is thrown as a plain std::runtime_error, not as ClientErrorException.
    boost::throw_exception(std::runtime_error(error.text), location);
}

}  // namespace korvel::control
