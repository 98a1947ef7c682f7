#pragma once
// The process-wide multi-threaded runtime every asynchronous body runs on.

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace korvel::control {

// Built on first use with one worker thread per processor the process may use (its
// affinity mask under its CPU quota), and never destroyed: it
// must outlive static destruction, because detached bodies may still be running
// when the process exits. At exit, the connection lanes stop where they are before anything
// set up ahead of them is torn down.
boost::asio::any_io_executor runtime_executor();

// Number of worker threads of the runtime (starts it when needed).
unsigned runtime_worker_count();

// Where a connection's I/O runs: one of the runtime's single-threaded lanes (one per
// processor the process may use), taken in turn, so that connections spread over them and each
// one's reader, writer and reply timer never hop threads. Nothing that may block runs there: call
// handlers and the other bodies run on `runtime_executor`.
boost::asio::io_context::executor_type connection_executor();

// True for the executor of a connection lane: what runs there runs on one thread, in order,
// as on a strand.
bool is_connection_lane(const boost::asio::any_io_executor& executor);

// Runs `wake` at once, or, called on a connection lane, once the lane has run the work it
// has at hand, so that a burst of frames wakes a waiting thread once rather than per frame.
// `wake` must not block; it never runs under the caller's locks when deferred.
void wake_when_lane_idle(std::function<void()> wake);

}  // namespace korvel::control
