#pragma once
// The SIP verbs a call sends, and their wire names.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvel::control {

enum class SipVerb : std::uint8_t {
    Originate,
    Answer,
    Ring,
    Progress,
    Reject,
    Hangup,
    Refer,
    AcceptRefer,
    RejectRefer,
    Bridge,
    Unbridge,
    ReplacePeer,
    Route,
    Dial,
    SetHeader,
    RemoveHeader,
    GetHeader,
    Play,
    Stop,
    Dtmf,
    Hold,
    Unhold,
    StreamStart,
    StreamStop,
    RecordStart,
    RecordStop,
};

inline constexpr std::size_t sip_verb_count = 26;

// "accept_refer": the verb as the wire carries it.
std::string_view wire_name(SipVerb verb);

}  // namespace korvel::control
