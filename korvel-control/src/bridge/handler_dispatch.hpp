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

    // An async def function, or a bound method of one, runs none of the application's
    // code when called: the loop's drain makes the Call, calls the handler and starts its
    // task, with no runtime thread in between.
    bool starts_without_runtime() const override { return makes_coroutine_; }
    void start_without_runtime(std::shared_ptr<CallHandle> call) override;

  private:
    class LoopStart;

    PyRef handler_;
    SharedTaskLocals locals_;
    bool makes_coroutine_;
};

}  // namespace korvel::control::python
