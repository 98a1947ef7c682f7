#pragma once
// ControlClient, the Python class of client mode, and the state behind one instance.

#include <Python.h>

#include <atomic>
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
#include "korvel/control/client.hpp"

namespace korvel::control::python {

// A connected client and the registry of its calls, kept together for the object's life.
struct SipClient {
    Client client;
    std::shared_ptr<CallRegistry> registry;
};

class ControlClientState : public ConnectionState<SipClient> {
  public:
    static constexpr std::string_view class_name = "ControlClient";
    static constexpr const char* qualified_name = "korvel_control.ControlClient";

    static std::shared_ptr<ControlClientState> create(std::string app, std::string token,
                                                      std::optional<std::string> url,
                                                      std::uint32_t protocol,
                                                      std::uint64_t reply_timeout_ms,
                                                      std::uint64_t reconnect_backoff_ms);

    explicit ControlClientState(ClientConfig config);

    const ClientConfig& config() const { return config_; }

    // The connection, made by the first caller and kept from then on. The error is already
    // a ControlError.
    boost::asio::awaitable<PyResult<std::shared_ptr<SipClient>>> ensure_connected();

    // The connection once a body has published it, read without the connection lock;
    // nothing before that. Kept, like the connection itself, for the object's life.
    const SipClient* connected() const { return published_.load(std::memory_order_acquire); }
    void publish(const std::shared_ptr<SipClient>& connection);

    // Stops the client, also one whose first connect is still under way; never waits.
    void shutdown();
    // Stops the client and drops the handler. The calling thread must be attached.
    void close();

    // The body of run(): connects if needed, then drives the supervised connection loop.
    static AsyncBody run(std::shared_ptr<ControlClientState> state);

  private:
    boost::asio::awaitable<PyResult<std::shared_ptr<SipClient>>> connect();

    ClientConfig config_;

    // The client being connected, or connected: what a stop reaches without the
    // connection lock, which a first connect holds for as long as it takes.
    std::mutex stoppable_mutex_;
    std::optional<Client> stoppable_;

    std::mutex published_mutex_;
    std::shared_ptr<SipClient> published_owner_;  // under published_mutex_
    std::atomic<const SipClient*> published_{nullptr};
};

// Sends a command on the client's connection and resolves its awaitable with `resolve`:
// from the calling thread once connected, else from a body that connects first.
PyResult<PyRef> send_client_command(const std::shared_ptr<ControlClientState>& state,
                                    Command command, Resolve resolve);

// The ControlClient type, borrowed from its process-wide cell.
PyResult<PyObject*> control_client_type_object();

const std::shared_ptr<ControlClientState>& control_client_state(PyObject* self);

}  // namespace korvel::control::python
