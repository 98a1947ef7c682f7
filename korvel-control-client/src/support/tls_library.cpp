/*
 * Makes OpenSSL skip its own exit-time clean-up for the rest of the process.
 */
#include "korvel/control/support/tls_library.hpp"

#include <openssl/crypto.h>

namespace korvel::control {

void keep_tls_library_at_exit() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace korvel::control
