#pragma once
// Reads an inbound text as a reply or an event frame: the one frame reader. A frame in the
// common form takes the quick path (read_common_frame); every other text is parsed into a
// JSON value and read as the frame's record, with the record's failure texts.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "korvel/control/wire/protocol.hpp"

namespace korvel::control {

// The text is not JSON the reader takes; `error` says why.
struct MalformedFrame {
    std::string error;
};

// A reply or an event whose members do not read as the frame's; `error` says why.
struct UnreadableFrame {
    FrameType type;
    std::string error;
};

// Neither a reply nor an event; `type` is the frame's type when it names one as a string.
struct UnknownFrame {
    std::optional<std::string> type;
};

using InboundFrame =
    std::variant<ReplyFrame, EventFrame, MalformedFrame, UnreadableFrame, UnknownFrame>;

InboundFrame read_inbound_frame(std::string_view text);

// The general way alone: the text parsed into a JSON value, then read as the frame's record.
// For every text it gives what read_inbound_frame gives.
InboundFrame read_parsed_frame(std::string_view text);

}  // namespace korvel::control
