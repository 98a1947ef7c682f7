/*
 * Implements the ControlClient Python class. ControlClientState owns the config, the call registry
 * and the handler slot; a Python object holds only a shared pointer to it, so spawned tasks that
 * copy the pointer keep the state alive. ensure_connected makes the one connected Client under a
 * lock, publish makes it visible to connected(), and send_client_command either starts a command
 * on that published connection directly or spawns a task that connects first. run() installs the
 * handler bridge and then drives the client's loop; shutdown() and close() stop it. The type
 * object is built once from control_client_spec and kept in a process-wide cell.
 */
#include "control_client.hpp"

#include <utility>

#include "arguments.hpp"
#include "async_context.hpp"
#include "asyncio_bridge.hpp"
#include "client_originate.hpp"
#include "control_error.hpp"
#include "entry.hpp"
#include "extract.hpp"
#include "handler_dispatch.hpp"
#include "json_conversion.hpp"
#include "object_cell.hpp"
#include "shared_state_object.hpp"

namespace korvel::control::python {

namespace asio = boost::asio;

// A missing url falls back to the local default endpoint, and the millisecond counts become
// Durations; for example, reply_timeout_ms 10000 gives a ten-second reply timeout.
std::shared_ptr<ControlClientState> ControlClientState::create(std::string app, std::string token,
                                                               std::optional<std::string> url,
                                                               std::uint32_t protocol,
                                                               std::uint64_t reply_timeout_ms,
                                                               std::uint64_t reconnect_backoff_ms) {
    return std::make_shared<ControlClientState>(ClientConfig{
        .url = url ? std::move(*url) : std::string("ws://127.0.0.1:9090/control/ws"),
        .app = std::move(app),
        .token = std::move(token),
        .reply_timeout = Duration::from_millis(reply_timeout_ms),
        .reconnect_backoff = Duration::from_millis(reconnect_backoff_ms),
        .protocol = protocol,
    });
}

// The registry is created with the state, before any connection, so run() can install a handler
// bridge into it ahead of the first connect.
ControlClientState::ControlClientState(ClientConfig config)
    : config_(std::move(config)), registry_(CallRegistry::create()) {}

// Serialized by connection_lock_: concurrent callers wait here, and any that follow a successful
// connect find connection_ set and return it. A failed connect leaves connection_ empty, so the
// next caller tries again with a fresh Client.
asio::awaitable<PyResult<std::shared_ptr<SipClient>>> ControlClientState::ensure_connected() {
    auto permit = co_await connection_lock_.acquire();
    // A wait that ends without a permit is reported as an internal fault, not as a ControlError.
    if (!permit) co_return PyError::internal_fault("the wait for the control connection ended");
    if (connection_) co_return connection_;

    // The registry routes the client's events before hello is sent, so nothing the session
    // reads behind the hello reply is dropped for want of a sink.
    auto [client, registry] = CallRegistry::attach_to_client(Client(config_), registry_);
    {
        // stoppable_ is set before the connect starts, so a shutdown() during the connect can stop
        // this client.
        std::lock_guard lock(stoppable_mutex_);
        stoppable_ = client;
    }
    // Unless the connect succeeds, the client it made is forgotten again (a cancelled
    // connect leaves by this path too), and so is its sink, whose transport refers back
    // to the client.
    struct ForgetUnlessKept {
        ControlClientState& state;
        const Client& client;
        bool kept = false;
        // Runs on every exit from the coroutine frame, including destruction of a suspended frame;
        // only the success path sets kept.
        ~ForgetUnlessKept() {
            if (kept) return;
            {
                std::lock_guard lock(state.stoppable_mutex_);
                state.stoppable_.reset();
            }
            client.inner()->set_inbound_sink(nullptr);
        }
    } forget{*this, client};

    auto session = co_await client.connect();
    // A failed connect becomes a ControlError, and the guard then forgets the client.
    if (!session) co_return to_control_error(std::move(session).error());
    // After a stop that came during the connect, the session is closed instead of stored,
    // and the client is kept stopped: run ends and commands fail with Closed.
    static_cast<void>(client.store_session(std::move(*session)));
    // Cached under the lock, so every later ensure_connected returns this same SipClient.
    connection_ = std::make_shared<SipClient>(SipClient{client, std::move(registry)});
    forget.kept = true;
    co_return connection_;
}

// Only the first connection is published; later calls change nothing. published_owner_ keeps the
// SipClient alive behind the raw pointer in published_, and the release store makes its
// construction visible to a thread that loads the pointer with acquire.
void ControlClientState::publish(const std::shared_ptr<SipClient>& connection) {
    std::lock_guard lock(published_mutex_);
    if (published_owner_) return;
    published_owner_ = connection;
    published_.store(published_owner_.get(), std::memory_order_release);
}

namespace {

// The slow path of send_client_command. It connects and publishes, so that later commands take the
// fast path, then starts the command and awaits its outcome.
AsyncBody connect_then_command(std::shared_ptr<ControlClientState> state,
                               std::optional<std::string> module, std::string verb, Json target,
                               Json args, Resolve resolve) {
    auto connection = co_await state->ensure_connected();
    if (!connection) co_return std::move(connection).error();
    state->publish(*connection);
    const Client& client = (*connection)->client;
    // client is captured by reference. It lives in the SipClient that connection holds, and
    // connection stays in this frame across the await.
    auto outcome = co_await await_outcome(
        [&client, module = std::move(module), verb = std::move(verb), target = std::move(target),
         args = std::move(args)](ReplyHandler on_outcome) mutable {
            client.start_command(std::move(module), std::move(verb), std::move(target),
                                 std::move(args), std::move(on_outcome));
        });
    // resolve turns the outcome, success or error, into the task's result.
    co_return resolve(std::move(outcome));
}

}  // namespace

// The fast path applies when a connection is published: the command starts at once, and the caller
// gets a future that on_outcome completes. Otherwise the whole connect-then-command sequence runs
// as a spawned awaitable. Either way the Python caller gets something to await.
PyResult<PyRef> send_client_command(const std::shared_ptr<ControlClientState>& state,
                                    std::optional<std::string> module, std::string verb,
                                    Json target, Json args, Resolve resolve) {
    const SipClient* connection = state->connected();
    if (connection == nullptr)
        return spawn_awaitable(connect_then_command(state, std::move(module), std::move(verb),
                                                    std::move(target), std::move(args),
                                                    std::move(resolve)));
    // make_reply_future can fail before anything is sent; the command is then never started.
    auto reply = make_reply_future(std::move(resolve));
    if (!reply) return std::move(reply).error();
    connection->client.start_command(std::move(module), std::move(verb), std::move(target),
                                     std::move(args), std::move(reply->on_outcome));
    return std::move(reply->future);
}

// The client is copied out under the lock and stopped outside it. Before any connect, or after a
// failed one, stoppable_ is empty and nothing happens.
void ControlClientState::shutdown() {
    std::optional<Client> client;
    {
        std::lock_guard lock(stoppable_mutex_);
        client = stoppable_;
    }
    if (client) client->shutdown();
}

// Stops first, then empties the handler slot; clear() needs an attached thread, which a call from
// Python has.
void ControlClientState::close() {
    shutdown();
    handler_slot_.clear();
}

const std::shared_ptr<ControlClientState>& control_client_state(PyObject* self) {
    return state_of<ControlClientState>(self);
}

namespace {

// app and token are required; control_client_new supplies the defaults for the other four.
constexpr ArgumentDescription<6> constructor_arguments{
    "ControlClient",
    "__new__",
    {"app", "token", "url", "protocol", "reply_timeout_ms", "reconnect_backoff_ms"},
    2};
constexpr ArgumentDescription<1> on_call_arguments{"ControlClient", "on_call", {"handler"}, 1};
constexpr ArgumentDescription<4> command_arguments{
    "ControlClient", "command", {"verb", "module", "target", "args"}, 1};
constexpr auto client_aexit_arguments = aexit_arguments("ControlClient");

// The arguments convert in order, and the first failure is returned. The defaults are protocol 1,
// a reply timeout of 10000 ms and a reconnect backoff of 1000 ms, matching the type's doc string.
PyResult<PyRef> control_client_new(PyTypeObject* subtype, const CallArguments& arguments) {
    auto bound = bind(constructor_arguments, arguments);
    if (!bound) return std::move(bound).error();
    const auto& values = bound->values;
    auto app = extract_argument<std::string>(values[0], "app");
    if (!app) return std::move(app).error();
    auto token = extract_argument<std::string>(values[1], "token");
    if (!token) return std::move(token).error();
    auto url = extract_argument<std::optional<std::string>>(values[2], "url");
    if (!url) return std::move(url).error();
    auto protocol = extract_argument<std::uint32_t>(values[3], "protocol", 1);
    if (!protocol) return std::move(protocol).error();
    auto reply_timeout_ms = extract_argument<std::uint64_t>(values[4], "reply_timeout_ms", 10000);
    if (!reply_timeout_ms) return std::move(reply_timeout_ms).error();
    auto reconnect_backoff_ms =
        extract_argument<std::uint64_t>(values[5], "reconnect_backoff_ms", 1000);
    if (!reconnect_backoff_ms) return std::move(reconnect_backoff_ms).error();
    return create_shared_state_object(
        subtype, ControlClientState::create(std::move(*app), std::move(*token), std::move(*url),
                                            *protocol, *reply_timeout_ms, *reconnect_backoff_ms));
}

// Only fills the slot; the handler reaches the registry when a later run() installs it.
PyResult<PyRef> control_client_on_call(PyObject* self, const CallArguments& arguments) {
    return register_handler(control_client_state(self)->handler_slot(), on_call_arguments,
                            arguments);
}

// Resolves to None. Publishing here lets later commands skip the connect task.
AsyncBody control_client_connect_task(std::shared_ptr<ControlClientState> state) {
    auto connection = co_await state->ensure_connected();
    if (!connection) co_return std::move(connection).error();
    state->publish(*connection);
    co_return PyRef();
}

PyResult<PyRef> control_client_connect(PyObject* self) {
    return spawn_awaitable(control_client_connect_task(control_client_state(self)));
}

// No module, target or args; reply_to_python converts the reply for Python.
PyResult<PyRef> control_client_describe(PyObject* self) {
    return send_client_command(control_client_state(self), std::nullopt, "describe", Json(nullptr),
                               Json(nullptr), reply_to_python);
}

// target and args accept any Python value that python_to_value can convert. A conversion error
// returns before any connect is attempted.
PyResult<PyRef> control_client_command(PyObject* self, const CallArguments& arguments) {
    auto bound = bind(command_arguments, arguments);
    if (!bound) return std::move(bound).error();
    const auto& values = bound->values;
    auto verb = extract_argument<std::string>(values[0], "verb");
    if (!verb) return std::move(verb).error();
    auto module = extract_argument<std::optional<std::string>>(values[1], "module");
    if (!module) return std::move(module).error();
    auto target = python_to_value(values[2]);
    if (!target) return std::move(target).error();
    auto args = python_to_value(values[3]);
    if (!args) return std::move(args).error();
    return send_client_command(control_client_state(self), std::move(*module), std::move(*verb),
                               std::move(*target), std::move(*args), reply_to_python);
}

// Unlike the connect task, this does not publish. The first command afterwards therefore still
// takes the slow path, finds the cached connection and publishes it.
AsyncBody control_client_run_task(std::shared_ptr<ControlClientState> state) {
    auto connection = co_await state->ensure_connected();
    if (!connection) co_return std::move(connection).error();
    // Lasts until the client ends its loop; an error from it becomes a ControlError.
    auto ended = co_await (*connection)->client.run();
    if (!ended) co_return to_control_error(std::move(ended).error());
    co_return PyRef();
}

// The task locals are taken on the calling thread, so the handler bridge and the spawned task both
// use the loop and context current at this call. If they cannot be found, nothing is installed or
// spawned.
PyResult<PyRef> control_client_run(PyObject* self) {
    auto locals = current_task_locals();
    if (!locals) return std::move(locals).error();
    const auto& state = control_client_state(self);
    // In place before the body starts: whichever body makes the first connect, the first
    // call behind its hello reply finds this handler.
    if (PyRef handler = state->handler_slot().get())
        install_handler_bridge(*state->registry(), std::move(handler), *locals);
    return spawn_awaitable(std::move(*locals), control_client_run_task(state));
}

// Returns None at once; it does not wait for run() to finish.
PyResult<PyRef> control_client_shutdown(PyObject* self) {
    control_client_state(self)->shutdown();
    return PyRef();
}

PyResult<PyRef> control_client_close(PyObject* self) {
    control_client_state(self)->close();
    return PyRef();
}

// Fastcall entries go through as_method_table_entry so they fit the table's function pointer type.
// The table must end in the all-null entry, as CPython requires.
PyMethodDef control_client_methods[] = {
    {"on_call", as_method_table_entry(fastcall_trampoline<control_client_on_call>),
     METH_FASTCALL | METH_KEYWORDS,
     "on_call($self, handler)\n--\n\n"
     "Register the per-call handler and return it, so that it also serves as the\n"
     "decorator `@client.on_call`. The handler is called with a `Call` for every call the\n"
     "server hands over; an `async def` handler runs on the loop that was running when\n"
     "`run()` was called. A handler registered after `run()` is used by a later `run()`."},
    {"connect", noargs_trampoline<control_client_connect>, METH_NOARGS,
     "connect($self)\n--\n\n"
     "Connect and send `hello`. Idempotent: once connected, it resolves to None at once."},
    {"describe", noargs_trampoline<control_client_describe>, METH_NOARGS,
     "describe($self)\n--\n\n"
     "Fetch the schema of the server's registered adapters (the command `describe`)."},
    {"command", as_method_table_entry(fastcall_trampoline<control_client_command>),
     METH_FASTCALL | METH_KEYWORDS,
     "command($self, verb, module=None, target=None, args=None)\n--\n\n"
     "Send a raw command on any module, the generic {module, verb, target, args}\n"
     "primitive, and return the reply's `result` object."},
    {"originate", as_method_table_entry(fastcall_trampoline<control_client_originate>),
     METH_FASTCALL | METH_KEYWORDS, control_client_originate_doc},
    {"run", noargs_trampoline<control_client_run>, METH_NOARGS,
     "run($self)\n--\n\n"
     "Connect if needed, register the handler bridge, then drive the supervised\n"
     "connection loop (reconnect and resync) to completion: it resolves to None once the\n"
     "client is shut down, and raises ControlError when the server refuses the token."},
    {"shutdown", noargs_trampoline<control_client_shutdown>, METH_NOARGS,
     "shutdown($self)\n--\n\n"
     "Stop the client and unblock `run()`. Returns at once."},
    {"close", noargs_trampoline<control_client_close>, METH_NOARGS,
     "close($self)\n--\n\n"
     "Stop the client and drop the registered handler, so that nothing more is\n"
     "dispatched into Python on this client. Returns at once.\n\n"
     "Prefer close(), or `async with`, to letting the process exit while `run()` is still\n"
     "in flight: `run()` is backed by a runtime task that nothing joins, and both it and\n"
     "any handler still being dispatched re-enter Python to deliver their results. If the\n"
     "interpreter goes away first, the module declines those re-entries rather than\n"
     "crash, but declining them only limits the damage; closing first leaves nothing in\n"
     "flight to decline."},
    {"__aenter__", noargs_trampoline<enter_async_context>, METH_NOARGS,
     "__aenter__($self)\n--\n\n"
     "`async with ControlClient(...) as client:` closes the client on the way out, also\n"
     "on an exception or a cancellation."},
    {"__aexit__",
     as_method_table_entry(
         fastcall_trampoline<exit_async_context<ControlClientState, client_aexit_arguments>>),
     METH_FASTCALL | METH_KEYWORDS, "__aexit__($self, *_args)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// tp_dealloc releases the object's shared pointer to the state; the state itself lives on while
// tasks still hold copies.
PyType_Slot control_client_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "ControlClient(app, token, url=None, protocol=1, reply_timeout_ms=10000, "
         "reconnect_backoff_ms=1000)\n--\n\n"
         "The control client: construct it, register a handler with `@client.on_call`, then\n"
         "`await client.run()`.")},
    {Py_tp_new, reinterpret_cast<void*>(new_trampoline<control_client_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(shared_state_dealloc<ControlClientState>)},
    {Py_tp_methods, control_client_methods},
    {0, nullptr},
};

// The basic size is the wrapper that holds the shared state, and the item size is 0 because
// instances have a fixed size.
PyType_Spec control_client_spec{
    "korvel_control.ControlClient",
    static_cast<int>(sizeof(SharedStateObject<ControlClientState>)),
    0,
    class_flags,
    control_client_slots,
};

ObjectCell control_client_type_cell;

}  // namespace

// Built on the first request and reused afterwards, so every call returns the same type object.
PyResult<PyObject*> control_client_type_object() {
    return control_client_type_cell.get_or_init(
        [] { return create_type_object(control_client_spec, "ControlClient"); });
}

}  // namespace korvel::control::python
