#pragma once
// The common inbound frames read in one pass over their text, without a JSON tree for the
// frame itself: an event, or a reply without an error body, given as an object whose
// members are all the frame's own, each once, with member types as the frame needs them.
//
// Anything else gives nothing, and the caller reads the frame the general way
// (parse_json_text and the frame's record), which gives the same frame for every text read
// here and the failure texts for the rest.

#include <string_view>
#include <variant>

#include "korvel/control/wire/protocol.hpp"

namespace korvel::control {

using CommonFrame = std::variant<std::monostate, EventFrame, ReplyFrame>;

CommonFrame read_common_frame(std::string_view text);

}  // namespace korvel::control
