#pragma once
// What a command is before it has an id: the module, the verb, what it acts on and its
// arguments; and the handler that takes its outcome.

#include <functional>
#include <optional>
#include <string>

#include "korvel/control/error.hpp"
#include "korvel/control/wire/json.hpp"

namespace korvel::control {

struct Command {
    // Nothing for the control verbs (hello, resync, describe, ...).
    std::optional<std::string> module;
    std::string verb;
    Json target;
    Json args;
};

// Takes a command's outcome. Called once, on whichever thread brings it (possibly the
// one that sent the command), never under the sender's own locks; it must not block.
using ReplyHandler = std::function<void(Result<Json>)>;

}  // namespace korvel::control
