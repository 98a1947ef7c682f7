#include "client/tls_context.hpp"

#include <memory>

#include <openssl/ssl.h>

namespace korvel::control {

boost::asio::ssl::context& tls_client_context() {
    static boost::asio::ssl::context& context = []() -> boost::asio::ssl::context& {
        // Without this, OpenSSL frees its state from an atexit handler while runtime threads
        // may still be inside it.
        OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
        auto leaked =
            std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
        leaked->set_default_verify_paths();
        leaked->set_verify_mode(boost::asio::ssl::verify_peer);
        return *leaked.release();
    }();
    return context;
}

}  // namespace korvel::control
