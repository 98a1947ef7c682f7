#pragma once
// What the benchmark peer writes: the reply to each command and the events it pushes.
// Besides the control protocol's own verbs it understands verbs of its own, sent without a
// module by the benchmark driver:
//   "bench.park"   args {count}            pushes `count` StasisStart events, one per new call
//   "bench.events" args {channel, count}   pushes `count` ChannelDtmfReceived on that channel
//   "bench.pace"   args {calls, count, rate}
//                  pushes `count` ChannelDtmfReceived, `rate` a second, taking in turn the
//                  `calls` calls parked last that are still up
//   "bench.calls"  args {count, at_once}   starts `count` calls, `at_once` of them at first
//                                          and the next one each time a call is hung up
// Each is answered first; its events follow. For a call it has started, the sip verb "play"
// is answered and followed by PlayFinished, and "hangup" is answered and followed by the
// call's StasisEnd, after which the call is gone, as a server would.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::bench {

// A run of pushed events, each made when it is written so that a large count costs no
// memory.
struct EventBurst {
    enum class Kind { NewCalls, Digits, PacedDigits };
    Kind kind = Kind::NewCalls;
    std::uint64_t count = 0;
    // Digits: the JSON text of the channel id.
    std::string channel;
    // NewCalls: the serial of the first new channel.
    std::uint64_t first_serial = 0;
    // PacedDigits: the JSON texts of the channel ids, taken in turn, and events a second.
    std::vector<std::string> channels;
    double rate = 0;
};

struct FrameAnswer {
    // The reply frame; empty when what arrived was not a readable command.
    std::string reply;
    // Events written after the reply, before any burst still being written.
    std::vector<std::string> events;
    std::optional<EventBurst> burst;
};

// One connection's view: the app named in `hello`, and the calls it has started that are
// still up.
class PeerFrames {
  public:
    FrameAnswer answer(std::string_view text);
    std::string event_text(const EventBurst& burst, std::uint64_t index) const;

  private:
    std::string stasis_start_text(std::uint64_t serial) const;
    std::uint64_t start_calls(std::uint64_t count, bool flow);

    std::string app_json_ = "\"bench\"";
    // Serial of each call that is up, and whether bench.calls started it.
    std::map<std::uint64_t, bool> live_;
    // Calls of bench.calls still to start.
    std::uint64_t flow_left_ = 0;
};

}  // namespace korvel::bench
