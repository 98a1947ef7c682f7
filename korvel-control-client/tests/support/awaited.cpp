/*
 * Turns the library's callback forms into coroutines through `await_outcome`: commands on a
 * transport or a client, a call's verb, `play`, and the call's next event. `next_event` first
 * tries to take a queued event without waiting, and queues itself as a reader only when none is
 * there. Each waiting reader gets a ticket from one process-wide counter, and that ticket lets its
 * wait be withdrawn again.
 */
#include "support/awaited.hpp"

#include <atomic>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "korvel/control/await_outcome.hpp"

namespace korvel::control::testing {

namespace {

// Unique among the readers waiting on any call.
EventTicket next_ticket() {
    // Atomic and function-static, so tickets stay distinct across threads; the pre-increment makes
    // the first ticket 1.
    static std::atomic<EventTicket> last{0};
    return ++last;
}

// Nothing when the reader was cancelled before it was served.
boost::asio::awaitable<std::optional<EventItem>> wait_in_line(CallHandle& call) {
    const auto ticket = next_ticket();
    return await_outcome<std::optional<EventItem>>(
        [&call, ticket](auto handoff) {
            // Either returns an item at once or registers the callback for later; both paths go
            // through the same `handoff`.
            auto taken = call.take_event_or_wait(
                ticket, [handoff](EventItem item) { handoff(std::move(item)); });
            if (taken) handoff(std::move(*taken));
        },
        [&call, ticket]() -> std::optional<std::optional<EventItem>> {
            // A withdrawn wait resolves to an empty optional, which `next_event` turns into
            // operation_aborted; when the wait can no longer be withdrawn, nothing is returned
            // here.
            if (!call.withdraw_event_wait(ticket)) return std::nullopt;
            return std::optional<EventItem>();
        });
}

}  // namespace

boost::asio::awaitable<Result<Json>> awaited_command(std::shared_ptr<CallTransport> transport,
                                                     Command command) {
    return await_outcome([transport = std::move(transport),
                          command = std::move(command)](ReplyHandler on_outcome) mutable {
        transport->send_command(std::move(command), std::move(on_outcome));
    });
}

boost::asio::awaitable<Result<Json>> awaited_command(Client client, Command command) {
    return await_outcome([client = std::move(client),
                          command = std::move(command)](ReplyHandler on_outcome) mutable {
        client.send_command(std::move(command), std::move(on_outcome));
    });
}

boost::asio::awaitable<Result<Json>> send_verb(const CallHandle& call, SipVerb verb, Json args) {
    return await_outcome([&call, verb, args = std::move(args)](ReplyHandler on_outcome) mutable {
        call.start_verb(verb, std::move(args), std::move(on_outcome));
    });
}

boost::asio::awaitable<Result<void>> play(const CallHandle& call, const PlaySource& source,
                                          const PlayOptions& options) {
    auto args = Json::object();
    source.insert_into(args);
    options.insert_into(args);
    auto result = co_await send_verb(call, SipVerb::Play, std::move(args));
    if (!result) co_return result.error();
    co_return Result<void>{};
}

boost::asio::awaitable<std::optional<QueuedEvent>> next_event(CallHandle& call) {
    EventItem item;
    // Fast path: an event already queued is taken without drawing a ticket or suspending.
    if (auto taken = call.try_take_event()) {
        item = std::move(*taken);
    } else {
        auto waited = co_await wait_in_line(call);
        if (!waited) throw boost::system::system_error(boost::asio::error::operation_aborted);
        item = std::move(*waited);
    }
    // An item that holds no event marks the end of the call's queue.
    if (!item) co_return std::nullopt;
    co_return std::optional<QueuedEvent>(std::move(*item));
}

}  // namespace korvel::control::testing
