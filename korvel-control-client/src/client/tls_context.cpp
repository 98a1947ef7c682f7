/*
 * Builds, once per process, the shared TLS client context that checks server certificates against
 * the default trusted roots. The function-local static makes that first build happen only once,
 * even under concurrent calls.
 */
#include "client/tls_context.hpp"

#include <memory>

#include "korvel/control/support/tls_library.hpp"

namespace korvel::control {

boost::asio::ssl::context& tls_client_context() {
    static boost::asio::ssl::context& context = []() -> boost::asio::ssl::context& {
        keep_tls_library_at_exit();
        auto leaked =
            std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
        leaked->set_default_verify_paths();
        leaked->set_verify_mode(boost::asio::ssl::verify_peer);
        return *leaked.release();
    }();
    return context;
}

}  // namespace korvel::control
