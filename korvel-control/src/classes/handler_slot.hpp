#pragma once
// The on_call handler slot that ControlClient and ControlServer share: on_call fills it,
// run and serve read it, close empties it.

#include <Python.h>

#include <mutex>

#include "capi/py_error.hpp"
#include "capi/py_ref.hpp"
#include "convert/arguments.hpp"

namespace korvel::control::python {

class HandlerSlot {
  public:
    // Replaces the handler. The calling thread must be attached.
    void set(PyRef handler);
    // A new reference to the handler, empty when there is none.
    PyRef get() const;
    // Empties the slot. The calling thread must be attached.
    void clear();
    // Visits the handler, for the tp_traverse of the object that owns the slot.
    int traverse(visitproc visit, void* arg) const;

  private:
    mutable std::mutex mutex_;
    PyRef handler_;
};

// The body of on_call: binds the one argument `handler`, stores it in `slot` and returns
// it, so that on_call also serves as a decorator.
PyResult<PyRef> register_handler(HandlerSlot& slot, const ArgumentDescription<1>& description,
                                 const CallArguments& arguments);

}  // namespace korvel::control::python
