#pragma once
// A command started from a test thread, as a future of its outcome, and the frames the peer
// reads of it.

#include <future>
#include <string>

#include "korvel/control/error.hpp"
#include "korvel/control/wire/json.hpp"
#include "support/test_peer.hpp"

namespace korvel::control::testing {

using CommandFuture = std::future<Result<Json>>;

// The command's outcome; throws when it has none within the default wait.
Result<Json> outcome(CommandFuture& future);

// The id of the next command frame the peer receives.
std::string read_command_id(PeerConnection& server);

}  // namespace korvel::control::testing
