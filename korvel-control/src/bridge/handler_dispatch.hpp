#pragma once
// The seam between the call registry and the application's on_call handler: every new
// call becomes a Call object handed to the handler, and an awaitable result runs on the
// event loop captured by run or serve.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "bridge/asyncio_bridge.hpp"
#include "capi/py_ref.hpp"
#include "korvel/control/calls/call_registry.hpp"

namespace korvel::control::python {

class PyCallHandler final : public CallHandler, public std::enable_shared_from_this<PyCallHandler> {
  public:
    // Attached.
    PyCallHandler(PyRef handler, SharedTaskLocals locals);

    // Always succeeds: whatever the handler does, nothing goes back to the server.
    boost::asio::awaitable<Result<void>> on_call(std::shared_ptr<CallHandle> call) override;

    // No runtime thread is involved in either kind of handler. An async def function, or
    // a bound method of one, runs none of the application's code when called: the loop's
    // drain makes the Call, calls the handler and starts its task. Any other handler is
    // called on a handler thread (see handler_threads.hpp), where its code may block.
    bool starts_without_runtime() const override { return true; }
    void start_without_runtime(std::shared_ptr<CallHandle> call) override;

    // The captured loop's thread, when it can watch the connections' sockets.
    std::shared_ptr<FrameConsumer> frame_consumer() const override { return loop_reads_; }

    // Whether calls start in the loop's drain rather than on a handler thread.
    bool runs_on_loop() const { return makes_coroutine_; }

  private:
    class LoopStart;

    PyRef handler_;
    SharedTaskLocals locals_;
    bool makes_coroutine_;
    std::shared_ptr<FrameConsumer> loop_reads_;
};

}  // namespace korvel::control::python
