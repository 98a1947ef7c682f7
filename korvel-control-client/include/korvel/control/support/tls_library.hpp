#pragma once
// OpenSSL's process-wide state, which runtime threads may still be using while the process
// exits.

namespace korvel::control {

// Asks OpenSSL to leave its state in place when the process exits. It has that effect only
// before anything else starts OpenSSL: the runtime asks as it starts, the Python module as
// it is imported, and a program may ask earlier. When something else came first, OpenSSL's
// clean-up still runs only after the connection lanes have stopped.
void keep_tls_library_at_exit();

}  // namespace korvel::control
