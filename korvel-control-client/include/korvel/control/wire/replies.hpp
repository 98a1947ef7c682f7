#pragma once
// What the client reads out of replies: the records of `hello` and `resync`, and the text
// members of a verb's result.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/control/wire/protocol.hpp"

namespace korvel::control {

struct HelloResult {
    std::string app;
    std::uint32_t protocol = 0;
    std::string subprotocol;

    static ReadResult<HelloResult> from_value(const Json& value);
    friend bool operator==(const HelloResult&, const HelloResult&) = default;
};

// One channel the server still holds for the application after a reconnect.
struct ChannelSnapshot {
    std::string channel;
    // Empty when the server sent none.
    std::string call_id;
    std::string sip_call_id;
    std::string state;
    std::map<std::string, std::string> vars;

    static ReadResult<ChannelSnapshot> from_value(const Json& value);
    // All five members, always present; the payload of a re-attached call.
    Json to_value() const;
    friend bool operator==(const ChannelSnapshot&, const ChannelSnapshot&) = default;
};

struct ResyncResult {
    std::vector<ChannelSnapshot> channels;

    static ReadResult<ResyncResult> from_value(const Json& value);
    friend bool operator==(const ResyncResult&, const ResyncResult&) = default;
};

// The text of the result's member `name`, when the result is an object with that member
// and it is a text.
std::optional<std::string> reply_string_member(const Json& result, std::string_view name);
// The text of a result's "value" member, when there is one and it is a text.
std::optional<std::string> reply_string_value(const Json& result);

}  // namespace korvel::control
