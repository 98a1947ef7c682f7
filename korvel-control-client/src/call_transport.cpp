/*
 * Lets plain code start a command on the transport without awaiting it. start_command spawns a
 * detached coroutine on the runtime executor; the coroutine awaits the transport's command and
 * passes its outcome to the handler. Nothing waits for that coroutine, so the transport must stay
 * alive until the handler has run.
 */
#include "korvel/control/call_transport.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "korvel/control/runtime.hpp"

namespace korvel::control {

namespace {

// The caller keeps the transport alive until the handler has run.
boost::asio::awaitable<void> run_command(CallTransport& transport,
                                         std::optional<std::string> module, std::string verb,
                                         Json target, Json args, ReplyHandler on_outcome) {
    // The handler receives whatever outcome the awaited command gives, success or refusal.
    on_outcome(co_await transport.command(std::move(module), std::move(verb), std::move(target),
                                          std::move(args)));
}

}  // namespace

void CallTransport::start_command(std::optional<std::string> module, std::string verb, Json target,
                                  Json args, ReplyHandler on_outcome) {
    boost::asio::co_spawn(runtime_executor(),
                          run_command(*this, std::move(module), std::move(verb), std::move(target),
                                      std::move(args), std::move(on_outcome)),
                          boost::asio::detached);
}

}  // namespace korvel::control
