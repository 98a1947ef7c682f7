/*
 * Builds the peer's outgoing frames as JSON text. `answer` parses one incoming command and returns
 * an ok reply, any events to follow it, and at most one burst, which `event_text` renders one
 * index at a time when the event is written. Per connection, it keeps the app named in hello, the
 * live calls and the number of bench.calls calls still to start. Channel serials come from a
 * process-wide atomic counter. Frames are built by string concatenation, and JSON values are
 * inserted through dump().
 */
#include "peer_frames.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>

#include <nlohmann/json.hpp>

namespace korvel::bench {

namespace {

using Json = nlohmann::json;

constexpr std::string_view subprotocol = "korvel-control.v1";
// Digit events cycle through these 12 characters by event index.
constexpr std::string_view digits = "0123456789*#";
constexpr std::string_view channel_prefix = "bench-";

// Channel ids stay unique across all connections of one peer process.
std::atomic<std::uint64_t> next_channel_serial{1};

// The id is echoed through dump, so a numeric or string id keeps its JSON type; a null result
// gives "result":null.
std::string ok_reply(const Json& id, const Json& result) {
    std::string text = R"({"id":)";
    text += id.dump();
    text += R"(,"type":"reply","status":"ok","result":)";
    text += result.dump();
    text += '}';
    return text;
}

// Gives 0 for non-object args, a missing name, or a value that is negative, fractional or not a
// number; nlohmann stores non-negative integers as unsigned, so 5 passes and -5 or 5.0 give 0.
std::uint64_t unsigned_argument(const Json& args, const char* name) {
    if (!args.is_object()) return 0;
    auto found = args.find(name);
    if (found == args.end() || !found->is_number_unsigned()) return 0;
    return found->get<std::uint64_t>();
}

// Serial 7 gives the quoted JSON text "bench-7".
std::string channel_json(std::uint64_t serial) {
    std::string text = "\"";
    text += channel_prefix;
    text += std::to_string(serial);
    text += '"';
    return text;
}

// The serial of a channel this peer named, from a command's target.
std::optional<std::uint64_t> target_serial(const Json& frame) {
    auto target = frame.find("target");
    if (target == frame.end() || !target->is_object()) return std::nullopt;
    auto channel = target->find("channel");
    if (channel == target->end() || !channel->is_string()) return std::nullopt;
    std::string_view name = channel->get_ref<const std::string&>();
    // Only names of the form bench- followed by decimal digits and nothing else are accepted;
    // "bench-" fails from_chars and "bench-7x" fails the end check.
    if (!name.starts_with(channel_prefix)) return std::nullopt;
    name.remove_prefix(channel_prefix.size());
    std::uint64_t serial = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), serial);
    if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
    return serial;
}

std::string call_event_text(std::string_view event, std::uint64_t serial,
                            std::string_view payload) {
    std::string text = R"({"type":"event","event":")";
    text += event;
    text += R"(","channel":)";
    text += channel_json(serial);
    text += R"(,"payload":)";
    text += payload;
    text += '}';
    return text;
}

}  // namespace

std::uint64_t PeerFrames::start_calls(std::uint64_t count, bool flow) {
    // fetch_add reserves a block of consecutive serials: with the counter at 5 and count 3, this
    // connection gets 5, 6 and 7, the counter moves to 8, and 5 is returned. The counter only
    // grows, so each new serial is this connection's largest and the end hint is right.
    const std::uint64_t first = next_channel_serial.fetch_add(count);
    for (std::uint64_t serial = first; serial < first + count; ++serial)
        live_.emplace_hint(live_.end(), serial, flow);
    return first;
}

FrameAnswer PeerFrames::answer(std::string_view text) {
    // Parsing without exceptions gives a discarded value on bad input, which is not an object and
    // so yields an empty answer.
    Json frame = Json::parse(text, nullptr, false);
    if (!frame.is_object()) return {};
    auto type = frame.find("type");
    auto id = frame.find("id");
    auto verb = frame.find("verb");
    if (type == frame.end() || *type != "command" || id == frame.end() || verb == frame.end() ||
        !verb->is_string())
        return {};

    const auto& name = verb->get_ref<const std::string&>();
    static const Json no_args;
    auto found_args = frame.find("args");
    const Json& args = found_args != frame.end() ? *found_args : no_args;
    // Every accepted command is answered; an unknown verb, or one with unusable args, gets this ok
    // reply with a null result and nothing else.
    FrameAnswer answer{ok_reply(*id, nullptr), {}, std::nullopt};
    if (name == "hello") {
        Json result = {{"subprotocol", subprotocol}};
        if (args.is_object()) {
            result["app"] = args.value("app", Json());
            result["protocol"] = args.value("protocol", Json());
            // The app is kept as JSON text and is only replaced when it is a string, since it is
            // spliced raw into each StasisStart.
            if (result["app"].is_string()) app_json_ = result["app"].dump();
        }
        answer.reply = ok_reply(*id, result);
    } else if (name == "resync") {
        answer.reply = ok_reply(*id, {{"channels", Json::array()}});
    } else if (name == "bench.park") {
        auto count = unsigned_argument(args, "count");
        if (count > 0)
            answer.burst =
                EventBurst{EventBurst::Kind::NewCalls, count, {}, start_calls(count, false), {}, 0};
    } else if (name == "bench.events") {
        auto count = unsigned_argument(args, "count");
        // The channel is kept as dumped JSON text, so its quotes and escapes go into each event
        // unchanged.
        auto channel = args.is_object() ? args.value("channel", Json()) : Json();
        if (channel.is_string() && count > 0)
            answer.burst = EventBurst{EventBurst::Kind::Digits, count, channel.dump(), 0, {}, 0};
    } else if (name == "bench.pace") {
        auto calls = unsigned_argument(args, "calls");
        auto count = unsigned_argument(args, "count");
        auto rate = unsigned_argument(args, "rate");
        std::vector<std::string> channels;
        // Walks from the highest serial down, skips calls started by bench.calls, and keeps up to
        // `calls` of them; the reverse restores ascending order. With live 3 (park), 4 (calls), 5
        // (park) and calls 2, it picks 5 and 3, giving 3 then 5. The list is fixed now, so later
        // hangups do not remove channels from it.
        for (auto it = live_.rbegin(); it != live_.rend() && channels.size() < calls; ++it)
            if (!it->second) channels.push_back(channel_json(it->first));
        std::reverse(channels.begin(), channels.end());
        if (count > 0 && rate > 0 && !channels.empty())
            answer.burst =
                EventBurst{EventBurst::Kind::PacedDigits, count, {}, 0, std::move(channels),
                           static_cast<double>(rate)};
    } else if (name == "bench.calls") {
        auto count = unsigned_argument(args, "count");
        // at_once is clamped to between 1 and count: with count 10 and at_once absent, 1 call
        // starts and 9 wait. With count 0, at_once is 0 and nothing starts. Either way, any
        // earlier remainder is overwritten.
        auto at_once =
            std::min(count, std::max<std::uint64_t>(unsigned_argument(args, "at_once"), 1));
        flow_left_ = count - at_once;
        if (at_once > 0)
            answer.burst = EventBurst{EventBurst::Kind::NewCalls, at_once, {},
                                      start_calls(at_once, true), {},      0};
    } else if (name == "play" || name == "hangup") {
        auto serial = target_serial(frame);
        auto call = serial ? live_.find(*serial) : live_.end();
        // A target that is not a live call of this connection gets only the reply.
        if (call == live_.end()) return answer;
        if (name == "play") {
            answer.events.push_back(
                call_event_text("PlayFinished", call->first, R"({"reason":"finished"})"));
            return answer;
        }
        answer.events.push_back(
            call_event_text("StasisEnd", call->first, R"({"reason":"hangup"})"));
        // The flag is read before the erase invalidates the iterator.
        const bool flow = call->second;
        live_.erase(call);
        if (flow && flow_left_ > 0) {
            --flow_left_;
            // The replacement call's StasisStart is queued after the StasisEnd, in the same
            // answer.
            answer.events.push_back(stasis_start_text(start_calls(1, true)));
        }
    }
    return answer;
}

std::string PeerFrames::stasis_start_text(std::uint64_t serial) const {
    auto number = std::to_string(serial);
    std::string text = R"({"type":"event","event":"StasisStart","channel":)";
    text += channel_json(serial);
    text += R"(,"app":)";
    text += app_json_;
    text += R"(,"call_id":"call-)";
    text += number;
    text += R"(","sip_call_id":")";
    text += number;
    text += R"(@bench.invalid","payload":{"from":"sip:caller-)";
    text += number;
    text += R"(@bench.invalid","state":"ring","to":"sip:ivr@bench.invalid"}})";
    return text;
}

std::string PeerFrames::event_text(const EventBurst& burst, std::uint64_t index) const {
    // NewCalls events take consecutive serials from first_serial.
    if (burst.kind == EventBurst::Kind::NewCalls)
        return stasis_start_text(burst.first_serial + index);
    // Paced events take channels in turn: index 5 over 2 channels uses channels[1], and index 13
    // gives the digit '1'.
    const std::string& channel = burst.kind == EventBurst::Kind::Digits
                                     ? burst.channel
                                     : burst.channels[index % burst.channels.size()];
    std::string text = R"({"type":"event","event":"ChannelDtmfReceived","channel":)";
    text += channel;
    text += R"(,"payload":{"digit":")";
    text += digits[index % digits.size()];
    text += R"(","duration_ms":120}})";
    return text;
}

}  // namespace korvel::bench
