#pragma once
// ControlServer, the Python class of per-call-connect mode, and the state behind one
// instance.

#include <Python.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "handler_slot.hpp"
#include "korvel/control/calls/call_registry.hpp"
#include "korvel/control/server.hpp"
#include "korvel/control/support/async_lock.hpp"
#include "py_error.hpp"
#include "py_ref.hpp"

namespace korvel::control::python {

// A bound server and the registry its connections feed, kept together for the object's
// life; the listener stays bound as long as this lives.
struct SipServer {
    std::shared_ptr<Server> server;
    std::shared_ptr<CallRegistry> registry;
};

class ControlServerState {
  public:
    explicit ControlServerState(ServerConfig config);

    // The listener, bound by the first caller and kept from then on; concurrent first
    // callers wait for that one. A failed bind stores nothing. The error is already a
    // ControlError.
    boost::asio::awaitable<PyResult<std::shared_ptr<SipServer>>> ensure_bound();

    // The bound address, once bound.
    std::optional<std::string> local_addr() const;

    // Drops the handler; the calling thread must be attached.
    void close();
    HandlerSlot& handler_slot() { return handler_slot_; }

  private:
    ServerConfig config_;

    AsyncLock server_lock_;
    std::shared_ptr<SipServer> server_;  // under server_lock_

    HandlerSlot handler_slot_;

    mutable std::mutex local_addr_mutex_;
    std::optional<std::string> local_addr_;
};

// The ControlServer type, borrowed from its process-wide cell.
PyResult<PyObject*> control_server_type_object();

}  // namespace korvel::control::python
