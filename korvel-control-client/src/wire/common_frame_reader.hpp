#pragma once
// The frame reader's quick path: the common inbound frames read in one walk over their plain
// text (scan_plain_json), without a JSON tree for the frame itself. It reads an event, or a
// reply without an error body, given as an object whose members are all the frame's own,
// each once, with member types as the frame needs them, in text the walk takes.
//
// Anything else gives nothing, and read_inbound_frame reads the text the general way, which
// gives the same frame for every text read here and the failure texts for the rest.

#include <string_view>
#include <variant>

#include "korvel/control/wire/protocol.hpp"

namespace korvel::control {

using CommonFrame = std::variant<std::monostate, EventFrame, ReplyFrame>;

CommonFrame read_common_frame(std::string_view text);

}  // namespace korvel::control
