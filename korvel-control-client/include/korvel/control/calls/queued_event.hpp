#pragma once
// One item of a call's event queue, and how a reader waiting for one is handed it.

#include <cstdint>
#include <functional>
#include <memory>

#include "korvel/control/wire/protocol.hpp"

namespace korvel::control {

// One item of a call's event queue.
struct QueuedEvent {
    // Its payload stays the frame's text, for the reader to build its own form from.
    EventFrame event;
    EventKind kind;
};

// An item as a reader is handed it: by its node, so that it changes hands by pointer, and
// null for the end of the queue.
using EventItem = std::unique_ptr<QueuedEvent>;

// A reader's place in a call's event line, and what hands it its item (or the end).
using EventTicket = std::uint64_t;
using EventHandoff = std::function<void(EventItem)>;

}  // namespace korvel::control
