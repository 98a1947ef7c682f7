#pragma once
// What the registry hands every new call to, and the task that runs it.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "korvel/control/calls/call_handle.hpp"
#include "korvel/control/error.hpp"
#include "korvel/control/frame_consumer.hpp"

namespace korvel::control {

// What the registry hands every new call to.
class CallHandler {
  public:
    virtual ~CallHandler() = default;
    virtual boost::asio::awaitable<Result<void>> on_call(std::shared_ptr<CallHandle> call) = 0;

    // Whether the handler takes its calls through `start_without_runtime` rather than as
    // tasks on the runtime. Fixed for the handler's lifetime.
    virtual bool starts_without_runtime() const { return false; }
    // Called on the connection's reader, under the registry's lock: hands `call` on
    // without blocking and without running application code.
    virtual void start_without_runtime(std::shared_ptr<CallHandle> /*call*/) {}
    // Where the frames of the connections that bring its calls are consumed; fixed for the
    // handler's lifetime.
    virtual std::shared_ptr<FrameConsumer> frame_consumer() const { return nullptr; }
};

// The body of the task that runs one call's handler.
boost::asio::awaitable<void> run_call_handler(std::shared_ptr<CallHandler> handler,
                                              std::shared_ptr<CallHandle> call);

}  // namespace korvel::control
