/*
 * Implements the ControlServer Python class over ControlServerState, a listener that korvel
 * connects to. The constructor parses the bind address into a ServerConfig. Bind, serve and run
 * all obtain the listener through ensure_bound, so it is bound once and kept, with the state's
 * call registry set on it before it is shared. The bound address is stored as text under its own
 * mutex, for the local_addr property and for bind's result. Close only drops the handler, and the
 * listener stays bound.
 */
#include "classes/control_server.hpp"

#include <utility>

#include "bridge/asyncio_bridge.hpp"
#include "bridge/lifecycle.hpp"
#include "capi/entry.hpp"
#include "convert/arguments.hpp"
#include "convert/bind_address.hpp"
#include "convert/control_error.hpp"
#include "convert/extract.hpp"
#include "convert/signature_entry.hpp"

namespace korvel::control::python {

namespace asio = boost::asio;

ControlServerState::ControlServerState(ServerConfig config) : config_(std::move(config)) {}

// Through ensure_once, concurrent bind and serve calls share one bind, and a failed bind stores
// nothing, so the next caller binds again.
asio::awaitable<PyResult<std::shared_ptr<SipServer>>> ControlServerState::ensure_bound() {
    return ensure_once([this] { return bind(); }, "the listener");
}

// Binding happens synchronously. Every failure becomes a ControlError, and nothing made here is
// kept on failure because ensure_once stores only a success.
asio::awaitable<PyResult<std::shared_ptr<SipServer>>> ControlServerState::bind() {
    auto server = Server::bind(config_);
    if (!server) co_return to_control_error(std::move(server).error());
    (*server)->set_call_registry(registry());
    // The registry was set on the server just above, before anything can accept on it; the
    // SipServer keeps both together.
    auto bound = std::make_shared<SipServer>(SipServer{std::move(*server), registry()});
    // If the address cannot be read, the listener is dropped with bound and the error is returned.
    // local_addr_ is set only on success, before bound is handed out, so any holder of the
    // listener finds the address already stored.
    auto address = bound->server->local_addr();
    if (!address) co_return to_control_error(std::move(address).error());
    {
        // Written under its mutex because local_addr() reads it from other threads.
        std::lock_guard lock(local_addr_mutex_);
        local_addr_ = socket_address_text(*address);
    }
    co_return bound;
}

std::optional<std::string> ControlServerState::local_addr() const {
    // Returns a copy taken under the lock, empty until a bind has succeeded.
    std::lock_guard lock(local_addr_mutex_);
    return local_addr_;
}

void ControlServerState::close() {
    // Clearing the handler slot is all this does; nothing here stops the listener or a running
    // serve().
    handler_slot().clear();
}

// Runs under the lease that start_run holds; whatever serve() ends with is handed to
// to_control_error.
AsyncBody ControlServerState::run(std::shared_ptr<ControlServerState> state) {
    auto bound = co_await state->ensure_bound();
    if (!bound) co_return std::move(bound).error();
    auto ended = co_await (*bound)->server->serve();
    co_return to_control_error(std::move(ended));
}

namespace {

using Glue = ConnectionClass<ControlServerState>;

constexpr auto constructor_arguments = describe_arguments(
    ControlServerState::class_name, "__new__", required("app"), required("token"), optional("bind"),
    integer_default("reply_timeout_ms", 10000));
constexpr auto bind_arguments = describe_arguments(ControlServerState::class_name, "bind");
constexpr auto serve_arguments = describe_arguments(ControlServerState::class_name, "serve");
constexpr auto run_arguments = describe_arguments(ControlServerState::class_name, "run");

PyResult<PyRef> control_server_new(PyTypeObject* subtype, const CallArguments& arguments) {
    auto values =
        convert_arguments<std::string, std::string, std::optional<std::string>, std::uint64_t>(
            constructor_arguments, arguments);
    if (!values) return std::move(values).error();
    auto& [app, token, bind_text, reply_timeout_ms] = *values;
    // A bind of None falls back to a built-in default address. Text that parse_bind_address
    // rejects raises from the constructor before any state exists.
    auto address = parse_bind_address(bind_text.value_or("0.0.0.0:8790"));
    if (!address) return std::move(address).error();
    return create_shared_state_object(subtype,
                                      std::make_shared<ControlServerState>(ServerConfig{
                                          .app = std::move(app),
                                          .token = std::move(token),
                                          .bind = *address,
                                          .reply_timeout = Duration::from_millis(reply_timeout_ms),
                                      }));
}

// A text made on a runtime thread, while the interpreter is still there to take it.
BodyOutcome text_outcome(const std::string& text) {
    // If the interpreter is gone, attach_if_running yields nothing, which becomes
    // interpreter_gone_error instead of touching Python. Inside, a failed string creation returns
    // the pending Python error.
    auto made = attach_if_running([&]() -> BodyOutcome {
        auto object = PyRef::steal(
            PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        if (!object) return PyError::fetch();
        return object;
    });
    if (!made) return interpreter_gone_error();
    return std::move(*made);
}

// After a successful ensure_bound, local_addr_ is always set, because bind stores it before
// returning the listener.
AsyncBody control_server_bind_task(std::shared_ptr<ControlServerState> state) {
    auto bound = co_await state->ensure_bound();
    if (!bound) co_return std::move(bound).error();
    // Drops this frame's reference to the listener; the state still keeps its own.
    bound->reset();
    auto address = state->local_addr();
    co_return text_outcome(address.value_or(std::string()));
}

PyResult<PyRef> control_server_bind(PyObject* self) {
    return spawn_awaitable(control_server_bind_task(Glue::state(self)));
}

// As a getter this runs on the calling thread. It returns None before any bind, else a new str of
// the stored address.
PyResult<PyRef> control_server_local_addr(PyObject* self) {
    auto address = Glue::state(self)->local_addr();
    if (!address) return PyRef();
    auto text = PyRef::steal(
        PyUnicode_FromStringAndSize(address->data(), static_cast<Py_ssize_t>(address->size())));
    if (!text) return PyError::fetch();
    return text;
}

// Serve and run both map to start_run, so each puts the handler in place and runs
// ControlServerState::run.
PyMethodDef control_server_methods[] = {
    Glue::on_call_method(
        "Register the per-call handler and return it, so that it also serves as the\n"
        "decorator `@server.on_call`. Calls reach it as the same `Call` handle, through the\n"
        "same dispatch, as with `ControlClient.on_call`."),
    method_without_arguments<control_server_bind, bind_arguments>(
        "Bind the listener, idempotently, and resolve to the bound address. With port 0 this\n"
        "tells the port the operating system chose, before korvel dials in."),
    method_without_arguments<Glue::start_run, serve_arguments>(
        "Bind if needed, register the handler bridge, then run the accept loop for ever,\n"
        "until the awaitable is cancelled or the listener fails. Cancelling it stops\n"
        "accepting; the port stays bound and a later serve() accepts on it again. Calls\n"
        "reach the handler while a serve() is under way; one that arrives once the last\n"
        "serve() has ended is dropped."),
    method_without_arguments<Glue::start_run, run_arguments>("An alias of serve()."),
    Glue::close_method(
        "Drop the registered handler. Returns at once; the listener stays bound and a\n"
        "running serve() keeps dispatching to the handler it started with.\n\n"
        "Prefer close(), or `async with`, to letting the process exit while serve() or\n"
        "handlers are still in flight: they run on runtime tasks that nothing joins and that\n"
        "re-enter Python to deliver their results. If the interpreter goes away first, the\n"
        "module declines those re-entries rather than crash, but declining them only limits\n"
        "the damage; closing first leaves nothing in flight to decline."),
    Glue::aenter_method(
        "`async with ControlServer(...) as server:` closes the server on the way out, also\n"
        "on an exception or a cancellation."),
    Glue::aexit_method(),
    {nullptr, nullptr, 0, nullptr},
};

// Read-only, because the setter is null.
PyGetSetDef control_server_properties[] = {
    {"local_addr", getter_trampoline<control_server_local_addr>, nullptr,
     "The bound address once bind() or serve() has bound the listener, else None; with a\n"
     "port-0 bind, the address korvel must dial.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* server_doc =
    "The per-call-connect control server: korvel dials the application, so this is a\n"
    "WebSocket server. Construct it, register a handler with `@server.on_call`, then\n"
    "`await server.serve()`. Each accepted connection owns exactly one call, and its\n"
    "first frame is a pushed `StasisStart` (no `hello`).";

}  // namespace

PyResult<PyObject*> control_server_type_object() {
    // Passes properties, so the getset slot is filled instead of ending the slot list.
    return Glue::type_object<control_server_new, constructor_arguments>(
        server_doc, control_server_methods, control_server_properties);
}

}  // namespace korvel::control::python
