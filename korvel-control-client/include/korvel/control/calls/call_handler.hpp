#pragma once
// What the registry hands every new call to, and the task that runs it.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "korvel/control/calls/call_handle.hpp"
#include "korvel/control/error.hpp"

namespace korvel::control {

// What the registry hands every new call to.
class CallHandler {
  public:
    virtual ~CallHandler() = default;
    virtual boost::asio::awaitable<Result<void>> call(std::shared_ptr<CallHandle> call) = 0;
};

// The body of the task that runs one call's handler.
boost::asio::awaitable<void> run_call_handler(std::shared_ptr<CallHandler> handler,
                                              std::shared_ptr<CallHandle> call);

}  // namespace korvel::control
