#include "classes/run_dispatch.hpp"

#include <utility>

#include "bridge/handler_dispatch.hpp"

namespace korvel::control::python {

RunDispatch::RunDispatch(std::shared_ptr<CallRegistry> registry) : registry_(std::move(registry)) {}

RunDispatch::Lease RunDispatch::begin(std::shared_ptr<RunDispatch> dispatch, PyRef handler,
                                      SharedTaskLocals locals) {
    std::shared_ptr<CallHandler> bridge;
    if (handler) bridge = std::make_shared<PyCallHandler>(std::move(handler), std::move(locals));
    {
        std::lock_guard lock(dispatch->mutex_);
        ++dispatch->runs_;
        if (bridge) {
            dispatch->registry_->install_handler(bridge);
            std::swap(dispatch->installed_, bridge);
        }
    }
    // The replaced bridge goes here, outside the lock: its release may run Python code.
    return Lease(std::move(dispatch));
}

void RunDispatch::end() {
    std::shared_ptr<CallHandler> removed;
    {
        std::lock_guard lock(mutex_);
        if (--runs_ > 0) return;
        // Calls already handed to the bridge keep it until they have been dispatched.
        registry_->install_handler(nullptr);
        removed = std::move(installed_);
    }
    // The bridge goes here, outside the lock: on an attached thread its release may run
    // Python code.
}

RunDispatch::Lease::~Lease() {
    if (dispatch_) dispatch_->end();
}

AsyncBody holding([[maybe_unused]] RunDispatch::Lease lease, AsyncBody body) {
    co_return co_await std::move(body);
}

}  // namespace korvel::control::python
