/*
 * Implements the Python ControlServer class over a shared ControlServerState. The constructor
 * turns its arguments into a ServerConfig. The state binds the listener lazily and once, under an
 * async lock, pairing the server with a call registry that receives its events. bind() and serve()
 * both go through ensure_bound, so either may come first and later calls reuse the stored server.
 * serve() also installs the handler taken from the handler slot before running the accept loop,
 * and close() only clears that slot. The method, property and slot tables form a type spec whose
 * type object is created once and kept in a process-wide cell.
 */
#include "control_server.hpp"

#include <utility>

#include "arguments.hpp"
#include "async_context.hpp"
#include "asyncio_bridge.hpp"
#include "bind_address.hpp"
#include "control_error.hpp"
#include "entry.hpp"
#include "extract.hpp"
#include "handler_dispatch.hpp"
#include "lifecycle.hpp"
#include "object_cell.hpp"
#include "shared_state_object.hpp"

namespace korvel::control::python {

namespace asio = boost::asio;

ControlServerState::ControlServerState(ServerConfig config) : config_(std::move(config)) {}

asio::awaitable<PyResult<std::shared_ptr<SipServer>>> ControlServerState::ensure_bound() {
    // Concurrent first callers queue here, so only one of them binds. An empty permit means the
    // wait ended without the lock, which is reported as an internal fault.
    auto permit = co_await server_lock_.acquire();
    if (!permit) co_return PyError::internal_fault("the wait for the listener ended");
    // Once a server is stored, every later caller returns it without binding again.
    if (server_) co_return server_;

    // A bind failure returns before anything is stored, so the next call tries to bind afresh.
    auto server = Server::bind(config_);
    if (!server) co_return to_control_error(std::move(server).error());
    // The same registry feeds the server's event sink and goes into the SipServer, so events from
    // accepted connections reach the registry that serve() installs the handler bridge on.
    auto registry = CallRegistry::create();
    (*server)->set_event_sink(std::make_shared<RegistryEventSink>(registry));
    auto bound = std::make_shared<SipServer>(SipServer{std::move(*server), std::move(registry)});
    auto address = bound->server->local_addr();
    // A failed address lookup also leaves server_ empty.
    if (!address) co_return to_control_error(std::move(address).error());
    {
        // The address has its own mutex because the synchronous local_addr getter reads it without
        // taking the async lock.
        std::lock_guard lock(local_addr_mutex_);
        local_addr_ = socket_address_text(*address);
    }
    // server_ is stored only after local_addr_ is set, so any caller handed a bound server also
    // finds its address recorded.
    server_ = std::move(bound);
    co_return server_;
}

std::optional<std::string> ControlServerState::local_addr() const {
    std::lock_guard lock(local_addr_mutex_);
    return local_addr_;
}

void ControlServerState::close() {
    // Only the handler goes; server_ and local_addr_ stay, so the listener remains bound and a
    // later bind() or serve() reuses it.
    handler_slot_.clear();
}

namespace {

const std::shared_ptr<ControlServerState>& control_server_state(PyObject* self) {
    return state_of<ControlServerState>(self);
}

// The signature line reads "ControlServer(app, token, bind=None, reply_timeout_ms=10000)". As a
// constructor it has no $self and is named after the class.
constexpr auto constructor_arguments =
    describe_arguments("ControlServer", "__new__", required("app"), required("token"),
                       optional("bind"), integer_default("reply_timeout_ms", 10000));
constexpr auto on_call_arguments =
    describe_arguments("ControlServer", "on_call", required("handler"));
constexpr auto bind_arguments = describe_arguments("ControlServer", "bind");
constexpr auto serve_arguments = describe_arguments("ControlServer", "serve");
constexpr auto run_arguments = describe_arguments("ControlServer", "run");
constexpr auto close_arguments = describe_arguments("ControlServer", "close");
constexpr auto aenter_arguments = describe_arguments("ControlServer", "__aenter__");
// Takes any number of positionals and no keyword, so whatever Python passes to __aexit__ is
// accepted without being bound to names.
constexpr auto aexit_arguments = describe_varargs("ControlServer", "__aexit__", "_args");

PyResult<PyRef> control_server_new(PyTypeObject* subtype, const CallArguments& arguments) {
    auto values =
        convert_arguments<std::string, std::string, std::optional<std::string>, std::uint64_t>(
            constructor_arguments, arguments);
    if (!values) return std::move(values).error();
    auto& [app, token, bind_text, reply_timeout_ms] = *values;
    // With bind left out, the server listens on every IPv4 interface at port 8790.
    auto address = parse_bind_address(bind_text.value_or("0.0.0.0:8790"));
    if (!address) return std::move(address).error();
    // The default reply_timeout_ms of 10000 becomes a 10-second Duration in the config.
    return create_shared_state_object(subtype,
                                      std::make_shared<ControlServerState>(ServerConfig{
                                          .app = std::move(app),
                                          .token = std::move(token),
                                          .bind = *address,
                                          .reply_timeout = Duration::from_millis(reply_timeout_ms),
                                      }));
}

// This only fills the slot. start_serve reads the slot when it starts, so a serve() already
// running keeps the handler it began with.
PyResult<PyRef> control_server_on_call(PyObject* self, const CallArguments& arguments) {
    return register_handler(control_server_state(self)->handler_slot(), on_call_arguments,
                            arguments);
}

// A text made on a runtime thread, while the interpreter is still there to take it.
BodyOutcome text_outcome(const std::string& text) {
    auto made = attach_if_running([&]() -> BodyOutcome {
        auto object = PyRef::steal(
            PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        if (!object) return PyError::fetch();
        return object;
    });
    // attach_if_running yields nothing once the interpreter is gone, and that case becomes
    // interpreter_gone_error instead of a Python call.
    if (!made) return interpreter_gone_error();
    return std::move(*made);
}

AsyncBody control_server_bind_task(std::shared_ptr<ControlServerState> state) {
    auto bound = co_await state->ensure_bound();
    if (!bound) co_return std::move(bound).error();
    // Only the fact of binding matters here, so this coroutine's reference to the SipServer is
    // dropped and the state's copy alone keeps the listener.
    bound->reset();
    auto address = state->local_addr();
    // A successful ensure_bound has already set local_addr_, so the empty-text fallback is not
    // reached by this path.
    co_return text_outcome(address.value_or(std::string()));
}

PyResult<PyRef> control_server_bind(PyObject* self) {
    // The task takes the state by shared_ptr, so the state outlives the Python object if the
    // object is freed while the task is pending.
    return spawn_awaitable(control_server_bind_task(control_server_state(self)));
}

PyResult<PyRef> control_server_local_addr(PyObject* self) {
    auto address = control_server_state(self)->local_addr();
    // Before any successful bind, local_addr_ is unset and an empty PyRef is returned.
    if (!address) return PyRef();
    auto text = PyRef::steal(
        PyUnicode_FromStringAndSize(address->data(), static_cast<Py_ssize_t>(address->size())));
    if (!text) return PyError::fetch();
    return text;
}

AsyncBody control_server_serve_task(std::shared_ptr<ControlServerState> state, PyRef handler,
                                    SharedTaskLocals locals) {
    auto bound = co_await state->ensure_bound();
    if (!bound) co_return std::move(bound).error();
    // With no handler registered, the accept loop runs without a bridge.
    if (handler) install_handler_bridge(*(*bound)->registry, std::move(handler), locals);
    // The coroutine's own copy of the task locals is dropped, so it is not held for the whole
    // accept loop.
    locals.reset();
    auto ended = co_await (*bound)->server->serve();
    // When the accept loop ends, its result is converted to a control error.
    co_return to_control_error(std::move(ended));
}

PyResult<PyRef> start_serve(PyObject* self) {
    // The locals are read here on the calling thread, where the caller's task is current. The
    // coroutine runs later as a runtime task.
    auto locals = current_task_locals();
    if (!locals) return std::move(locals).error();
    const auto& state = control_server_state(self);
    // The handler is read from the slot now, so a later on_call() or close() does not change what
    // this serve dispatches to.
    auto serve = control_server_serve_task(state, state->handler_slot().get(), *locals);
    return spawn_awaitable(std::move(*locals), std::move(serve));
}

PyResult<PyRef> control_server_close(PyObject* self) {
    control_server_state(self)->close();
    return PyRef();
}

// serve and run share start_serve. The table ends with an all-null sentinel entry.
PyMethodDef control_server_methods[] = {
    method_with_arguments<control_server_on_call, on_call_arguments>(
        "Register the per-call handler and return it, so that it also serves as the\n"
        "decorator `@server.on_call`. Calls reach it as the same `Call` handle, through the\n"
        "same dispatch, as with `ControlClient.on_call`."),
    method_without_arguments<control_server_bind, bind_arguments>(
        "Bind the listener, idempotently, and resolve to the bound address. With port 0 this\n"
        "tells the port the operating system chose, before korvel dials in."),
    method_without_arguments<start_serve, serve_arguments>(
        "Bind if needed, register the handler bridge, then run the accept loop for ever,\n"
        "until the awaitable is cancelled or the listener fails. Cancelling it stops\n"
        "accepting; the port stays bound and a later serve() accepts on it again."),
    method_without_arguments<start_serve, run_arguments>("An alias of serve()."),
    method_without_arguments<control_server_close, close_arguments>(
        "Drop the registered handler. Returns at once; the listener stays bound and a\n"
        "running serve() keeps dispatching to the handler it started with.\n\n"
        "Prefer close(), or `async with`, to letting the process exit while serve() or\n"
        "handlers are still in flight: they run on runtime tasks that nothing joins and that\n"
        "re-enter Python to deliver their results. If the interpreter goes away first, the\n"
        "module declines those re-entries rather than crash, but declining them only limits\n"
        "the damage; closing first leaves nothing in flight to decline."),
    method_without_arguments<enter_async_context, aenter_arguments>(
        "`async with ControlServer(...) as server:` closes the server on the way out, also\n"
        "on an exception or a cancellation."),
    method_with_arguments<exit_async_context<ControlServerState, aexit_arguments>,
                          aexit_arguments>(),
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes local_addr read-only.
PyGetSetDef control_server_properties[] = {
    {"local_addr", getter_trampoline<control_server_local_addr>, nullptr,
     "The bound address once bind() or serve() has bound the listener, else None; with a\n"
     "port-0 bind, the address korvel must dial.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The class docstring comes from signature_doc, which never frees its string, so the type can
// refer to it for the life of the process.
PyType_Slot control_server_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(signature_doc<constructor_arguments>(
         "The per-call-connect control server: korvel dials the application, so this is a\n"
         "WebSocket server. Construct it, register a handler with `@server.on_call`, then\n"
         "`await server.serve()`. Each accepted connection owns exactly one call, and its\n"
         "first frame is a pushed `StasisStart` (no `hello`)."))},
    {Py_tp_new, reinterpret_cast<void*>(new_trampoline<control_server_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(shared_state_dealloc<ControlServerState>)},
    {Py_tp_methods, control_server_methods},
    {Py_tp_getset, control_server_properties},
    {0, nullptr},
};

// Each instance is a SharedStateObject holding the state pointer. An item size of 0 makes the
// object fixed-size.
PyType_Spec control_server_spec{
    "korvel_control.ControlServer",
    static_cast<int>(sizeof(SharedStateObject<ControlServerState>)),
    0,
    class_flags,
    control_server_slots,
};

ObjectCell control_server_type_cell;

}  // namespace

PyResult<PyObject*> control_server_type_object() {
    // The type object is created on the first call, and every later call returns the one stored in
    // the cell.
    return control_server_type_cell.get_or_init(
        [] { return create_type_object(control_server_spec, "ControlServer"); });
}

}  // namespace korvel::control::python
