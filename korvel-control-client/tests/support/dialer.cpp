/*
 * Each operation runs on its own io_context: it starts an async operation, `run_pending` drives it
 * to the end, and the tcp_stream's expiry bounds how long that takes. `dial_raw` writes a
 * hand-built upgrade request and parses only the HTTP response. `closed_while_silent` sends
 * nothing and waits to see whether the server ends the stream. `Dialer` keeps a context and a
 * WebSocket stream in `Impl`, does the handshake once in `connect`, and then clears the expiry so
 * each later call sets its own.
 */
#include "support/dialer.hpp"

#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace korvel::control::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

std::optional<std::string> header_value(const http::response<http::string_body>& response,
                                        http::field field) {
    auto found = response.find(field);
    if (found == response.end()) return std::nullopt;
    return std::string(found->value());
}

// Runs the context until the pending operations finish; the stream's expiry bounds them.
void run_pending(asio::io_context& context) {
    // After an earlier `run` has returned, the context is stopped, and a further `run` would
    // return at once without `restart`.
    context.restart();
    context.run();
}

}  // namespace

DialAnswer dial_raw(const tcp::endpoint& server, const HeaderLines& headers,
                    std::chrono::milliseconds timeout) {
    asio::io_context context;
    beast::tcp_stream stream(context);
    stream.expires_after(timeout);
    stream.connect(server);

    std::string request =
        "GET /call HTTP/1.1\r\n"
        "Host: localhost\r\n"
        "Upgrade: websocket\r\n"
        "Connection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n";
    // Caller headers follow the fixed lines, in order and joined as given, so a test can send
    // duplicate or malformed lines.
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    request += "\r\n";
    asio::write(stream.socket(), asio::buffer(request));

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    boost::system::error_code error;
    // The read is async so the stream's expiry applies; a timeout surfaces as `error` and the call
    // below throws.
    http::async_read(stream, buffer, parser,
                     [&](boost::system::error_code result, std::size_t) { error = result; });
    run_pending(context);
    if (error) throw std::runtime_error("no answer to the opening request: " + error.message());
    const auto& response = parser.get();
    // Any status is returned, not only 101, so tests can check refusals and their bodies.
    return DialAnswer{response.result_int(),
                      header_value(response, http::field::sec_websocket_protocol), response.body()};
}

bool closed_while_silent(const tcp::endpoint& server, std::chrono::milliseconds timeout) {
    asio::io_context context;
    beast::tcp_stream stream(context);
    stream.connect(server);
    stream.expires_after(timeout);
    char byte = 0;
    boost::system::error_code error;
    stream.async_read_some(asio::buffer(&byte, 1),
                           [&](boost::system::error_code result, std::size_t) { error = result; });
    run_pending(context);
    // Our own expiry shows as a timeout; the server's close as the end of the stream.
    return error && error != beast::error::timeout;
}

struct Dialer::Impl {
    asio::io_context context;
    websocket::stream<beast::tcp_stream> socket{context};
    std::optional<std::string> subprotocol;
};

Dialer::Dialer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where `Impl` is complete, because the `unique_ptr<Impl>` member needs the
// complete type to move and destroy.
Dialer::Dialer(Dialer&&) noexcept = default;
Dialer& Dialer::operator=(Dialer&&) noexcept = default;
Dialer::~Dialer() = default;

Dialer Dialer::connect(const tcp::endpoint& server, std::string_view authorization) {
    auto impl = std::make_unique<Impl>();
    auto& lowest = beast::get_lowest_layer(impl->socket);
    // `dial_wait` bounds the handshake run below.
    lowest.expires_after(dial_wait);
    lowest.connect(server);
    // The decorator adds both headers to the opening request the handshake writes.
    impl->socket.set_option(websocket::stream_base::decorator(
        [value = std::string(authorization)](websocket::request_type& request) {
            request.set(http::field::authorization, value);
            request.set(http::field::sec_websocket_protocol, "korvel-control.v1");
        }));
    websocket::response_type response;
    boost::system::error_code error;
    impl->socket.async_handshake(response, "localhost", "/call",
                                 [&](boost::system::error_code result) { error = result; });
    run_pending(impl->context);
    if (error) throw std::runtime_error("opening handshake failed: " + error.message());
    // Cleared so an idle connection does not expire between calls; `read_text` and `close` each
    // set their own expiry.
    lowest.expires_never();
    // Nullopt when the 101 response carried no subprotocol header.
    impl->subprotocol = header_value(response, http::field::sec_websocket_protocol);
    return Dialer(std::move(impl));
}

const std::optional<std::string>& Dialer::subprotocol() const {
    return impl_->subprotocol;
}

void Dialer::send_text(std::string_view text) {
    // Set before each write so the message goes out as a text frame.
    impl_->socket.text(true);
    impl_->socket.write(asio::buffer(text.data(), text.size()));
}

std::optional<std::string> Dialer::read_text(std::chrono::milliseconds timeout) {
    beast::get_lowest_layer(impl_->socket).expires_after(timeout);
    beast::flat_buffer buffer;
    boost::system::error_code error;
    impl_->socket.async_read(
        buffer, [&](boost::system::error_code result, std::size_t) { error = result; });
    run_pending(impl_->context);
    // Cleared again so a later synchronous write is not cut short by this read's deadline.
    beast::get_lowest_layer(impl_->socket).expires_never();
    // A binary message yields nullopt, the same as a timeout or a closed connection.
    if (error || !impl_->socket.got_text()) return std::nullopt;
    return beast::buffers_to_string(buffer.cdata());
}

void Dialer::close() {
    beast::get_lowest_layer(impl_->socket).expires_after(dial_wait);
    boost::system::error_code error;
    impl_->socket.async_close(websocket::close_code::normal,
                              [&](boost::system::error_code result) { error = result; });
    run_pending(impl_->context);
    (void)error;
}

}  // namespace korvel::control::testing
