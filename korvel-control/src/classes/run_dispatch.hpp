#pragma once
// The handler bridge that run and serve put into the registry, and take out again when the
// last of them ends: runtime threads hold the handler, and the loop and context it runs on,
// only while a run can still hand it a call, so that what a collection finds a ControlClient
// or ControlServer holding once its runs are over is its own.

#include <Python.h>

#include <cstddef>
#include <memory>
#include <mutex>

#include "bridge/asyncio_bridge.hpp"
#include "capi/py_ref.hpp"
#include "korvel/control/calls/call_handler.hpp"
#include "korvel/control/calls/call_registry.hpp"

namespace korvel::control::python {

class RunDispatch {
  public:
    explicit RunDispatch(std::shared_ptr<CallRegistry> registry);

    // A run's hold on the dispatch, kept by its body for as long as the run lasts; the end of
    // the last one takes the bridge out of the registry. Released on any thread.
    class Lease {
      public:
        explicit Lease(std::shared_ptr<RunDispatch> dispatch) : dispatch_(std::move(dispatch)) {}
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease();

      private:
        std::shared_ptr<RunDispatch> dispatch_;
    };

    // The start of a run on `dispatch`: with a handler, a bridge to it on `locals` replaces
    // the registry's; without one, the bridge of a run still under way stays. The calling
    // thread must be attached.
    static Lease begin(std::shared_ptr<RunDispatch> dispatch, PyRef handler,
                       SharedTaskLocals locals);

  private:
    void end();

    const std::shared_ptr<CallRegistry> registry_;
    std::mutex mutex_;
    std::size_t runs_ = 0;                    // under mutex_
    std::shared_ptr<CallHandler> installed_;  // under mutex_; kept only while runs_ > 0
};

// `body`, holding `lease` until it ends.
AsyncBody holding(RunDispatch::Lease lease, AsyncBody body);

}  // namespace korvel::control::python
