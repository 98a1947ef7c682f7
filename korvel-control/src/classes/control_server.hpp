#pragma once
// ControlServer, the Python class of per-call-connect mode, and the state behind one
// instance.

#include <Python.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bridge/asyncio_bridge.hpp"
#include "capi/py_error.hpp"
#include "capi/py_ref.hpp"
#include "classes/connection_class.hpp"
#include "korvel/control/calls/call_registry.hpp"
#include "korvel/control/server.hpp"

namespace korvel::control::python {

// A bound server and the registry its connections feed, kept together for the object's
// life; the listener stays bound as long as this lives.
struct SipServer {
    std::shared_ptr<Server> server;
    std::shared_ptr<CallRegistry> registry;
};

class ControlServerState : public ConnectionState<SipServer> {
  public:
    static constexpr std::string_view class_name = "ControlServer";
    static constexpr const char* qualified_name = "korvel_control.ControlServer";

    explicit ControlServerState(ServerConfig config);

    // The listener, bound by the first caller and kept from then on. The error is already
    // a ControlError.
    boost::asio::awaitable<PyResult<std::shared_ptr<SipServer>>> ensure_bound();

    // The bound address, once bound.
    std::optional<std::string> local_addr() const;

    // Drops the handler; the calling thread must be attached.
    void close();

    // The body of serve(): binds if needed, then runs the accept loop.
    static AsyncBody run(std::shared_ptr<ControlServerState> state);

  private:
    boost::asio::awaitable<PyResult<std::shared_ptr<SipServer>>> bind();

    ServerConfig config_;

    mutable std::mutex local_addr_mutex_;
    std::optional<std::string> local_addr_;
};

// The ControlServer type, borrowed from its process-wide cell.
PyResult<PyObject*> control_server_type_object();

}  // namespace korvel::control::python
