/*
 * Blocking helpers for tests: one waits up to `default_wait` for a command's future and throws
 * when it is late; the other reads the peer's next text frame and returns its id.
 */
#include "support/command_outcomes.hpp"

#include <stdexcept>

namespace korvel::control::testing {

Result<Json> outcome(CommandFuture& future) {
    if (future.wait_for(default_wait) != std::future_status::ready)
        throw std::runtime_error("the command did not finish");
    return future.get();
}

std::string read_command_id(PeerConnection& server) {
    auto text = server.read_text();
    if (!text) throw std::runtime_error("no command frame arrived");
    return Json::parse(*text).at("id").get<std::string>();
}

}  // namespace korvel::control::testing
