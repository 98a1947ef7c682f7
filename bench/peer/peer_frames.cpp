#include "peer_frames.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

namespace korvel::bench {

namespace {

using Json = nlohmann::json;

constexpr std::string_view subprotocol = "korvel-control.v1";
constexpr std::string_view digits = "0123456789*#";

// Channel ids stay unique across all connections of one peer process.
std::atomic<std::uint64_t> next_channel_serial{1};

std::string ok_reply(const Json& id, const Json& result) {
    std::string text = R"({"id":)";
    text += id.dump();
    text += R"(,"type":"reply","status":"ok","result":)";
    text += result.dump();
    text += '}';
    return text;
}

std::uint64_t count_argument(const Json& args) {
    if (!args.is_object()) return 0;
    auto count = args.find("count");
    if (count == args.end() || !count->is_number_unsigned()) return 0;
    return count->get<std::uint64_t>();
}

}  // namespace

FrameAnswer PeerFrames::answer(std::string_view text) {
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
    if (name == "hello") {
        Json result = {{"subprotocol", subprotocol}};
        if (args.is_object()) {
            result["app"] = args.value("app", Json());
            result["protocol"] = args.value("protocol", Json());
            if (result["app"].is_string()) app_json_ = result["app"].dump();
        }
        return {ok_reply(*id, result), std::nullopt};
    }
    if (name == "resync") return {ok_reply(*id, {{"channels", Json::array()}}), std::nullopt};
    if (name == "bench.park") {
        auto count = count_argument(args);
        EventBurst burst{
            EventBurst::Kind::ParkedCalls, count, {}, next_channel_serial.fetch_add(count)};
        return {ok_reply(*id, nullptr), count > 0 ? std::optional(burst) : std::nullopt};
    }
    if (name == "bench.events") {
        auto count = count_argument(args);
        auto channel = args.is_object() ? args.value("channel", Json()) : Json();
        if (!channel.is_string() || count == 0) return {ok_reply(*id, nullptr), std::nullopt};
        return {ok_reply(*id, nullptr),
                EventBurst{EventBurst::Kind::Digits, count, channel.dump(), 0}};
    }
    return {ok_reply(*id, nullptr), std::nullopt};
}

std::string PeerFrames::event_text(const EventBurst& burst, std::uint64_t index) const {
    std::string text;
    if (burst.kind == EventBurst::Kind::Digits) {
        text = R"({"type":"event","event":"ChannelDtmfReceived","channel":)";
        text += burst.channel;
        text += R"(,"payload":{"digit":")";
        text += digits[index % digits.size()];
        text += R"(","duration_ms":120}})";
        return text;
    }
    auto serial = std::to_string(burst.first_serial + index);
    text = R"({"type":"event","event":"StasisStart","channel":"bench-)";
    text += serial;
    text += R"(","app":)";
    text += app_json_;
    text += R"(,"call_id":"call-)";
    text += serial;
    text += R"(","sip_call_id":")";
    text += serial;
    text += R"(@bench.invalid","payload":{"from":"sip:caller-)";
    text += serial;
    text += R"(@bench.invalid","state":"ring","to":"sip:ivr@bench.invalid"}})";
    return text;
}

}  // namespace korvel::bench
