/*
 * Implements the ControlClient Python class over ControlClientState. The state makes its one
 * connection through ensure_once. Connect attaches the call registry to a fresh Client, records it
 * as stoppable so that shutdown reaches it mid-connect, and stores the session. Commands go
 * through send_client_command, which sends directly once a connection is published and otherwise
 * spawns a body that connects, publishes and then sends. Run, connect and commands share that
 * connection, while close and shutdown stop it through the stoppable copy rather than through the
 * connection lock.
 */
#include "classes/control_client.hpp"

#include <utility>

#include "bridge/asyncio_bridge.hpp"
#include "capi/entry.hpp"
#include "classes/client_originate.hpp"
#include "convert/arguments.hpp"
#include "convert/control_error.hpp"
#include "convert/extract.hpp"
#include "convert/json_conversion.hpp"
#include "convert/signature_entry.hpp"
#include "korvel/control/await_outcome.hpp"
#include "korvel/control/calls/call_registry.hpp"
#include "korvel/control/client.hpp"

namespace korvel::control::python {

namespace asio = boost::asio;

std::shared_ptr<ControlClientState> ControlClientState::create(std::string app, std::string token,
                                                               std::optional<std::string> url,
                                                               std::uint32_t protocol,
                                                               std::uint64_t reply_timeout_ms,
                                                               std::uint64_t reconnect_backoff_ms) {
    // A url of None falls back to a built-in local URL, and the two millisecond counts become
    // Durations.
    return std::make_shared<ControlClientState>(ClientConfig{
        .url = url ? std::move(*url) : std::string("ws://127.0.0.1:9090/control/ws"),
        .app = std::move(app),
        .token = std::move(token),
        .reply_timeout = Duration::from_millis(reply_timeout_ms),
        .reconnect_backoff = Duration::from_millis(reconnect_backoff_ms),
        .protocol = protocol,
    });
}

ControlClientState::ControlClientState(ClientConfig config) : config_(std::move(config)) {}

// Connecting only through ensure_once means concurrent callers share one connect, and a failure
// leaves the next caller to try again.
asio::awaitable<PyResult<std::shared_ptr<SipClient>>> ControlClientState::ensure_connected() {
    return ensure_once([this] { return connect(); }, "the control connection");
}

// Runs while ensure_once holds the connection lock, so only one connect is under way at a time;
// its failures are turned into ControlError here.
asio::awaitable<PyResult<std::shared_ptr<SipClient>>> ControlClientState::connect() {
    // The registry routes the client's events before hello is sent, so nothing the session
    // reads behind the hello reply is dropped for want of a sink.
    auto [client, attached] = attach_to_client(Client(config_), registry());
    {
        // Set before the connect is awaited, so that a stop arriving during the connect reaches
        // this client.
        std::lock_guard lock(stoppable_mutex_);
        stoppable_ = client;
    }
    // Unless the connect succeeds, the client it made is forgotten again (a cancelled
    // connect leaves by this path too), and the registry is detached from it, so that
    // nothing its session still reads reaches the registry.
    struct ForgetUnlessKept {
        ControlClientState& state;
        // A reference to the local client. The guard is declared after it, so the guard's
        // destructor runs while the client is still alive.
        const Client& client;
        bool kept = false;
        // Runs on every exit that did not set kept, including the early error return below.
        ~ForgetUnlessKept() {
            if (kept) return;
            {
                std::lock_guard lock(state.stoppable_mutex_);
                state.stoppable_.reset();
            }
            client.inner()->attach_registry(nullptr);
        }
    } forget{*this, client};

    // Awaited while the connection lock is held, so concurrent first callers wait until this
    // finishes.
    auto session = co_await client.connect();
    // A failed connect returns a ControlError, and the guard then clears stoppable_ and detaches
    // the registry.
    if (!session) co_return to_control_error(std::move(session).error());
    // After a stop that came during the connect, the session is closed instead of stored,
    // and the client is kept stopped: run ends and commands fail with Closed.
    static_cast<void>(client.store_session(std::move(*session)));
    // Set only after the session is stored, so stoppable_ keeps this client and later shutdown
    // calls still reach it.
    forget.kept = true;
    // Pairs the client with the registry returned by attach_to_client; ensure_once keeps the
    // result as the connection.
    co_return std::make_shared<SipClient>(SipClient{client, std::move(attached)});
}

// Only the first connection is published. published_owner_ keeps it alive so the raw pointer read
// by connected() stays valid. The release store pairs with that acquire load, so a reader sees a
// fully built SipClient. Because ensure_once hands out the same connection after a success, later
// calls return at once.
void ControlClientState::publish(const std::shared_ptr<SipClient>& connection) {
    std::lock_guard lock(published_mutex_);
    if (published_owner_) return;
    published_owner_ = connection;
    published_.store(published_owner_.get(), std::memory_order_release);
}

namespace {

// The slow path of send_client_command: it awaits the connection, publishes it so later commands
// take the fast path, then sends.
ReplyBody connect_then_command(std::shared_ptr<ControlClientState> state, Command command) {
    auto connection = co_await state->ensure_connected();
    if (!connection) co_return std::move(connection).error();
    state->publish(*connection);
    const Client& client = (*connection)->client;
    // The client is captured by reference; it lives in the SipClient that connection holds for the
    // rest of this frame, across the await. The lambda is mutable so the command can be moved into
    // send_command.
    co_return co_await await_outcome(
        [&client, command = std::move(command)](ReplyHandler on_outcome) mutable {
            client.send_command(std::move(command), std::move(on_outcome));
        });
}

}  // namespace

PyResult<PyRef> send_client_command(const std::shared_ptr<ControlClientState>& state,
                                    Command command, Resolve resolve) {
    // A lock-free check. Before any body has published a connection, the command waits in a
    // spawned body that connects first and ends with resolve.
    const SipClient* connection = state->connected();
    if (connection == nullptr)
        return spawn_awaitable(connect_then_command(state, std::move(command)), std::move(resolve));
    // The awaitable is taken before the future is moved into on_reply, which consumes it. The
    // reply then settles that awaitable through resolve.
    auto future = LoopFuture::make();
    if (!future) return std::move(future).error();
    PyRef awaitable = future->awaitable();
    connection->client.send_command(std::move(command),
                                    std::move(*future).on_reply(std::move(resolve)));
    return awaitable;
}

// The client is copied out under stoppable_mutex_ and stopped after the lock is released, so the
// stop never runs while the lock is held. Before any connect, or after a failed one, there is
// nothing to stop.
void ControlClientState::shutdown() {
    std::optional<Client> client;
    {
        std::lock_guard lock(stoppable_mutex_);
        client = stoppable_;
    }
    if (client) client->shutdown();
}

// Stops first, then drops the handler; the slot holds Python objects, which is why the calling
// thread must be attached.
void ControlClientState::close() {
    shutdown();
    handler_slot().clear();
}

// Runs under the lease that start_run holds. Connection errors are already ControlError; an error
// ending the loop is converted here, and a normal end resolves to None. Run does not publish the
// connection; the next command's body does.
AsyncBody ControlClientState::run(std::shared_ptr<ControlClientState> state) {
    auto connection = co_await state->ensure_connected();
    if (!connection) co_return std::move(connection).error();
    auto ended = co_await (*connection)->client.run();
    if (!ended) co_return to_control_error(std::move(ended).error());
    co_return PyRef();
}

const std::shared_ptr<ControlClientState>& control_client_state(PyObject* self) {
    return ConnectionClass<ControlClientState>::state(self);
}

namespace {

// Protocol defaults to 1, the reply timeout to 10000 ms and the reconnect backoff to 1000 ms. A
// missing url is resolved in create.
constexpr auto constructor_arguments = describe_arguments(
    ControlClientState::class_name, "__new__", required("app"), required("token"), optional("url"),
    integer_default("protocol", 1), integer_default("reply_timeout_ms", 10000),
    integer_default("reconnect_backoff_ms", 1000));
constexpr auto connect_arguments = describe_arguments(ControlClientState::class_name, "connect");
constexpr auto describe_method_arguments =
    describe_arguments(ControlClientState::class_name, "describe");
constexpr auto command_arguments =
    describe_arguments(ControlClientState::class_name, "command", required("verb"),
                       optional("module"), optional("target"), optional("args"));
constexpr auto run_arguments = describe_arguments(ControlClientState::class_name, "run");
constexpr auto shutdown_arguments = describe_arguments(ControlClientState::class_name, "shutdown");

// The converted values follow constructor_arguments by position; create makes the state, which is
// wrapped in an object of the given subtype.
PyResult<PyRef> control_client_new(PyTypeObject* subtype, const CallArguments& arguments) {
    auto values =
        convert_arguments<std::string, std::string, std::optional<std::string>, std::uint32_t,
                          std::uint64_t, std::uint64_t>(constructor_arguments, arguments);
    if (!values) return std::move(values).error();
    auto& [app, token, url, protocol, reply_timeout_ms, reconnect_backoff_ms] = *values;
    return create_shared_state_object(
        subtype, ControlClientState::create(std::move(app), std::move(token), std::move(url),
                                            protocol, reply_timeout_ms, reconnect_backoff_ms));
}

// Connects and publishes, so that later commands send from the calling thread. An already made
// connection comes back from ensure_once without a new connect.
AsyncBody control_client_connect_task(std::shared_ptr<ControlClientState> state) {
    auto connection = co_await state->ensure_connected();
    if (!connection) co_return std::move(connection).error();
    state->publish(*connection);
    co_return PyRef();
}

PyResult<PyRef> control_client_connect(PyObject* self) {
    return spawn_awaitable(control_client_connect_task(control_client_state(self)));
}

// Describe carries no module, target or args, and its reply is converted to Python as it is.
PyResult<PyRef> control_client_describe(PyObject* self) {
    return send_client_command(control_client_state(self),
                               Command{std::nullopt, "describe", Json(nullptr), Json(nullptr)},
                               reply_to_python);
}

// The module is optional. Target and args are converted to JSON by python_to_value, with an absent
// one passed as a null pointer, and a conversion failure raises before anything is sent.
PyResult<PyRef> control_client_command(PyObject* self, const CallArguments& arguments) {
    auto values = convert_arguments<std::string, std::optional<std::string>, std::optional<PyRef>,
                                    std::optional<PyRef>>(command_arguments, arguments);
    if (!values) return std::move(values).error();
    auto& [verb, module, target_object, args_object] = *values;
    auto target = python_to_value(target_object ? target_object->get() : nullptr);
    if (!target) return std::move(target).error();
    auto args = python_to_value(args_object ? args_object->get() : nullptr);
    if (!args) return std::move(args).error();
    return send_client_command(
        control_client_state(self),
        Command{std::move(module), std::move(verb), std::move(*target), std::move(*args)},
        reply_to_python);
}

// Unlike close, this keeps the registered handler.
PyResult<PyRef> control_client_shutdown(PyObject* self) {
    control_client_state(self)->shutdown();
    return PyRef();
}

using Glue = ConnectionClass<ControlClientState>;

// A table ended by a null entry. Run maps to start_run, which puts the handler in place before the
// run body starts.
PyMethodDef control_client_methods[] = {
    Glue::on_call_method(
        "Register the per-call handler and return it, so that it also serves as the\n"
        "decorator `@client.on_call`. The handler is called with a `Call` for every call the\n"
        "server hands over; an `async def` handler runs on the loop that was running when\n"
        "`run()` was called. A handler registered after `run()` is used by a later `run()`."),
    method_without_arguments<control_client_connect, connect_arguments>(
        "Connect and send `hello`. Idempotent: once connected, it resolves to None at once."),
    method_without_arguments<control_client_describe, describe_method_arguments>(
        "Fetch the schema of the server's registered adapters (the command `describe`)."),
    method_with_arguments<control_client_command, command_arguments>(
        "Send a raw command on any module, the generic {module, verb, target, args}\n"
        "primitive, and return the reply's `result` object."),
    control_client_originate_method(),
    method_without_arguments<Glue::start_run, run_arguments>(
        "Connect if needed, register the handler bridge, then drive the supervised\n"
        "connection loop (reconnect and resync) to completion: it resolves to None once the\n"
        "client is shut down, and raises ControlError when the server refuses the token.\n"
        "Calls reach the handler while a run() is under way; one that arrives once the last\n"
        "run() has ended is dropped."),
    method_without_arguments<control_client_shutdown, shutdown_arguments>(
        "Stop the client and unblock `run()`. Returns at once."),
    Glue::close_method(
        "Stop the client and drop the registered handler, so that nothing more is\n"
        "dispatched into Python on this client. Returns at once.\n\n"
        "Prefer close(), or `async with`, to letting the process exit while `run()` is still\n"
        "in flight: `run()` is backed by a runtime task that nothing joins, and both it and\n"
        "any handler still being dispatched re-enter Python to deliver their results. If the\n"
        "interpreter goes away first, the module declines those re-entries rather than\n"
        "crash, but declining them only limits the damage; closing first leaves nothing in\n"
        "flight to decline."),
    Glue::aenter_method(
        "`async with ControlClient(...) as client:` closes the client on the way out, also\n"
        "on an exception or a cancellation."),
    Glue::aexit_method(),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* client_doc =
    "The control client: construct it, register a handler with `@client.on_call`, then\n"
    "`await client.run()`.";

}  // namespace

// Only methods are given, so the properties entry ends the slot list early.
PyResult<PyObject*> control_client_type_object() {
    return Glue::type_object<control_client_new, constructor_arguments>(client_doc,
                                                                        control_client_methods);
}

}  // namespace korvel::control::python
