/*
 * Keeps a client connected until shutdown. run_client moves the loop onto a strand of its own.
 * run_on_strand waits for the open session to close, reconnects through reconnect, stores and
 * resyncs the new session, and backs off between failed attempts. The session slot in the client
 * state is guarded by its mutex and shared with the rest of the client, so the loop reads it again
 * after each wait in case another path filled it. Each wait races a shutdown waiter that is
 * registered before the shutdown flag is read. The loop ends without error on shutdown and returns
 * an error only for an unauthorized reconnect.
 */
#include <chrono>
#include <exception>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/client_state.hpp"
#include "korvel/control/await_outcome.hpp"
#include "korvel/control/calls/call_registry.hpp"
#include "korvel/control/client.hpp"
#include "korvel/control/session.hpp"
#include "korvel/control/support/diagnostics.hpp"
#include "korvel/control/wire/replies.hpp"

namespace korvel::control {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using diagnostics::Level;

namespace {

// Yields the completion's error code as a value rather than throwing, so a failed or cancelled
// timer wait gives a tuple instead of an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

void warn(std::string_view message, std::initializer_list<diagnostics::Field> fields = {}) {
    diagnostics::emit(Level::Warn, diagnostics::target::client, message, fields);
}

// The slot's session while it is open; a closed one counts as none and stays until replaced.
std::shared_ptr<Session> open_session_in_slot(ClientInner::State& state) {
    std::lock_guard lock(state.session_mutex);
    if (state.session && !state.session->is_closed()) return state.session;
    return nullptr;
}

// A timer wait that saturates instead of overflowing for an absurd back-off.
void expire_after(asio::steady_timer& timer, Duration wait) {
    // When now plus the wait cannot be represented, deadline_after gives no value and the latest
    // time point is used instead. The timer then in effect never fires, and only shutdown ends the
    // wait.
    timer.expires_at(deadline_after(wait).value_or(std::chrono::steady_clock::time_point::max()));
}

// Marks an attempt that was abandoned because shutdown was signalled.
struct ShutDown {};
using Attempt = std::variant<ShutDown, Result<std::shared_ptr<Session>>>;

// One reconnect, abandoned when shutdown comes first; a session it had opened by then is
// closed rather than returned.
asio::awaitable<Attempt> reconnect(const std::shared_ptr<ClientInner>& inner) {
    auto& state = inner->state();
    const auto executor = co_await asio::this_coro::executor;
    // Registered before the flag is read, so a shutdown signalled between the check and the wait
    // still wakes it.
    const auto waiter = state.shutdown_notify.register_waiter(executor);
    if (state.shutdown_flag.load()) co_return ShutDown{};

    auto [order, connect_failure, connected, woken] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, connect_client(inner), asio::deferred),
            waiter->async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)woken;
    // order[0] is the index of the branch that finished first. 1 means the shutdown waiter won and
    // the connect branch was cancelled. A session the connect branch had already produced is
    // stopped so it does not linger.
    if (order[0] == 1) {
        if (!connect_failure && connected && *connected) stop_session(**connected);
        co_return ShutDown{};
    }
    // An exception thrown inside connect_client reaches the caller here, while an ordinary failure
    // stays in the returned Result.
    if (connect_failure) std::rethrow_exception(connect_failure);
    co_return std::move(connected);
}

// The registry attached to the client, if any, unless the client has stopped.
const ClientInner::State::Route* attached_route(const ClientInner::State& state) {
    // Gives null once shutdown is flagged, even while a route is still stored.
    if (state.shutdown_flag.load()) return nullptr;
    return state.route.load(std::memory_order_acquire);
}

// Asks the server which channels it still holds and re-attaches each.
asio::awaitable<void> resync(ClientInner& inner, Session& session) {
    // Sends the resync command and suspends until its reply handler delivers the outcome.
    auto reply = co_await await_outcome([&session](ReplyHandler on_outcome) {
        session.send_command(Command{std::nullopt, "resync", Json(nullptr), Json(nullptr)},
                             std::move(on_outcome));
    });
    // A failed or unparseable reply is only logged, and the loop keeps the new session either way.
    if (!reply) {
        const std::string error = reply.error().fmt();
        warn("control: resync after reconnect failed", {{"error", error}});
        co_return;
    }
    auto result = ResyncResult::from_value(*reply);
    if (!result) {
        warn("control: resync result unparseable", {{"error", result.error().text}});
        co_return;
    }
    const std::size_t count = result->channels.size();
    if (const auto* route = attached_route(inner.state())) {
        // Reattaching comes before end_calls_not_resynced, so channels the server still holds
        // survive and only the others are ended.
        for (const auto& snapshot : result->channels)
            route->registry->reattach(snapshot, route->transport);
        route->registry->end_calls_not_resynced();
    }
    // The count comes from the reply, so it is logged even when no route was attached and nothing
    // was reattached.
    if (count > 0) {
        const std::string text = std::to_string(count);
        diagnostics::emit(Level::Info, diagnostics::target::client,
                          "control: reattached channels after reconnect", {{"count", text}});
    }
}

// Runs on a strand of its own, so the branches of each two-way wait never overlap.
asio::awaitable<Result<void>> run_on_strand(std::shared_ptr<ClientInner> inner) {
    auto& state = inner->state();
    const auto executor = co_await asio::this_coro::executor;

    // Picks up a session that was opened before the run began.
    std::shared_ptr<Session> session = open_session_in_slot(state);
    // Connected before the run, the session reads on the run's loop from now on.
    if (session) session->follow_consumer();
    for (;;) {
        if (session) {
            const auto waiter = state.shutdown_notify.register_waiter(executor);
            // Index 0 means the session closed and index 1 means shutdown. The flag is also read
            // so that a close during shutdown ends the run as well.
            const auto first = co_await (session->closed() || waiter->wait());
            if (first.index() == 1 || state.shutdown_flag.load()) co_return Result<void>{};
            warn("control: connection closed \u2014 reconnecting");
            {
                std::lock_guard lock(state.session_mutex);
                // Cleared under the mutex so that other readers of the slot stop seeing the closed
                // session.
                state.session.reset();
            }
            session.reset();
            // Another path may already have stored a fresh session. Otherwise this is null and the
            // next pass reconnects.
            session = open_session_in_slot(state);
            continue;
        }

        // Before the attempt, so that every event of the new session comes after it.
        if (const auto* route = attached_route(state)) route->registry->await_resync();
        auto attempt = co_await reconnect(inner);
        if (std::holds_alternative<ShutDown>(attempt)) co_return Result<void>{};
        auto& connected = std::get<1>(attempt);
        if (connected) {
            session = std::move(*connected);
            // A false from store_session ends the run without an error, as shutdown does.
            if (!store_session(*inner, session)) co_return Result<void>{};
            co_await resync(*inner, *session);
            continue;
        }
        // Bad credentials go back to the caller rather than being retried.
        if (connected.error().kind() == ClientError::Kind::Unauthorized)
            co_return connected.error();

        const std::string error = connected.error().fmt();
        warn("control: reconnect failed \u2014 backing off", {{"error", error}});
        const auto waiter = state.shutdown_notify.register_waiter(executor);
        asio::steady_timer timer(executor);
        // With a back-off of 5 s, the timer fires about 5 s later unless shutdown comes first.
        expire_after(timer, state.config.reconnect_backoff);
        const auto first = co_await (timer.async_wait(use_tuple) || waiter->wait());
        // Index 1 is the shutdown waiter. Index 0, the timer, falls through to another attempt.
        if (first.index() == 1) co_return Result<void>{};
        // A session stored elsewhere during the back-off is used instead of reconnecting.
        session = open_session_in_slot(state);
    }
}

}  // namespace

asio::awaitable<Result<void>> run_client(std::shared_ptr<ClientInner> inner) {
    // A fresh strand for each run keeps this run's branches serialized apart from other work on
    // the executor.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, run_on_strand(std::move(inner)), asio::use_awaitable);
}

}  // namespace korvel::control
