#pragma once
// The coroutine forms the tests wait on: a command on a session, a transport or a client, a
// call's verb, its `play`, and its next event. Each waits on the library's handler form
// through `await_outcome`.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "korvel/control/calls/call_handle.hpp"
#include "korvel/control/calls/call_transport.hpp"
#include "korvel/control/client.hpp"
#include "korvel/control/command.hpp"
#include "korvel/control/verbs/media.hpp"

namespace korvel::control::testing {

// The transport (a session is one) is kept until the outcome arrives.
boost::asio::awaitable<Result<Json>> awaited_command(std::shared_ptr<CallTransport> transport,
                                                     Command command);
boost::asio::awaitable<Result<Json>> awaited_command(Client client, Command command);

// The caller keeps the call alive until the awaitable completes.
boost::asio::awaitable<Result<Json>> send_verb(const CallHandle& call, SipVerb verb, Json args);
// `play` with the source's member and the set options; the reply's result is dropped.
boost::asio::awaitable<Result<void>> play(const CallHandle& call, const PlaySource& source,
                                          const PlayOptions& options);

// The next event of the call, or nothing once its queue has ended. A reader cancelled
// through its cancellation slot ends with asio's operation_aborted and leaves the item it
// had not yet taken queued for the next reader.
boost::asio::awaitable<std::optional<QueuedEvent>> next_event(CallHandle& call);

}  // namespace korvel::control::testing
