#pragma once
// What the benchmark peer writes: the reply to each command and the events it pushes.
// Besides the control protocol's own verbs it understands two verbs of its own, sent
// without a module by the benchmark driver:
//   "bench.park"   args {count}            pushes `count` StasisStart events, one per new call
//   "bench.events" args {channel, count}   pushes `count` ChannelDtmfReceived on that channel
// Both are answered first; their events follow.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::bench {

// A run of pushed events, written one at a time so that a large count costs no memory.
struct EventBurst {
    enum class Kind { ParkedCalls, Digits };
    Kind kind = Kind::ParkedCalls;
    std::uint64_t count = 0;
    // Digits: the JSON text of the channel id. ParkedCalls: unused.
    std::string channel;
    // ParkedCalls: the serial of the first new channel.
    std::uint64_t first_serial = 0;
};

struct FrameAnswer {
    // The reply frame; empty when what arrived was not a readable command.
    std::string reply;
    std::optional<EventBurst> burst;
};

// One connection's view: it remembers the app named in `hello` for the calls it parks.
class PeerFrames {
  public:
    FrameAnswer answer(std::string_view text);
    std::string event_text(const EventBurst& burst, std::uint64_t index) const;

  private:
    std::string app_json_ = "\"bench\"";
};

}  // namespace korvel::bench
