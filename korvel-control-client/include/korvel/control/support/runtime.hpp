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

// Where a connection's I/O runs: one of the runtime's single-threaded lanes (one per
// processor), taken in turn, so that connections spread over them and each one's reader,
// writer and reply timer never hop threads. Nothing that may block runs there: call
// handlers and the other bodies run on `runtime_executor`.
boost::asio::any_io_executor connection_executor();

// True for the executor of a connection lane: what runs there runs on one thread, in order,
// as on a strand.
bool is_connection_lane(const boost::asio::any_io_executor& executor);

}  // namespace korvel::control
