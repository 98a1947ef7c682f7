#pragma once
// The process-wide multi-threaded runtime every asynchronous body runs on.

#include <boost/asio/any_io_executor.hpp>

namespace korvel::control {

// Built on first use with one worker thread per processor, and never destroyed: it
// must outlive static destruction, because detached bodies may still be running
// when the process exits.
boost::asio::any_io_executor runtime_executor();

// Number of worker threads of the runtime (starts it when needed).
unsigned runtime_worker_count();

}  // namespace korvel::control
