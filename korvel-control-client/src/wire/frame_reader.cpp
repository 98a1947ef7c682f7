#include "wire/frame_reader.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "wire/value_builder.hpp"

namespace korvel::control {
namespace {

using wire_detail::ValueBuilder;

enum class Member : std::uint8_t {
    Type,
    Event,
    Channel,
    App,
    CallId,
    SipCallId,
    Payload,
    Id,
    Status,
    Result,
};

constexpr std::array<std::string_view, 10> member_names{
    "type",        "event",   "channel", "app",    "call_id",
    "sip_call_id", "payload", "id",      "status", "result",
};

constexpr unsigned bit(Member member) {
    return 1u << static_cast<unsigned>(member);
}

constexpr unsigned event_members = bit(Member::Type) | bit(Member::Event) | bit(Member::Channel) |
                                   bit(Member::App) | bit(Member::CallId) | bit(Member::SipCallId) |
                                   bit(Member::Payload);
constexpr unsigned reply_members =
    bit(Member::Type) | bit(Member::Id) | bit(Member::Status) | bit(Member::Result);

std::optional<Member> member_named(std::string_view name) {
    for (std::size_t index = 0; index < member_names.size(); ++index) {
        if (member_names[index] == name) return static_cast<Member>(index);
    }
    return std::nullopt;
}

// Reads the frame's own members as they pass and hands the free value (an event's payload,
// a reply's result) to the one value builder, so it comes out as parse_json_text makes it.
// Every callback that meets something outside the common form stops the parse.
class FrameSax : public wire_detail::JsonSaxTypes {
  public:

    bool null() {
        if (member_is_optional_string()) {
            member_.reset();
            return true;
        }
        return free_scalar([](ValueBuilder& builder) { return builder.null(); });
    }
    bool boolean(bool value) {
        return free_scalar([value](ValueBuilder& builder) { return builder.boolean(value); });
    }
    bool number_integer(number_integer_t value) {
        return free_scalar(
            [value](ValueBuilder& builder) { return builder.number_integer(value); });
    }
    bool number_unsigned(number_unsigned_t value) {
        return free_scalar(
            [value](ValueBuilder& builder) { return builder.number_unsigned(value); });
    }
    bool number_float(number_float_t value, const string_t& text) {
        return free_scalar(
            [value, &text](ValueBuilder& builder) { return builder.number_float(value, text); });
    }
    bool string(string_t& value) {
        if (free_ || free_member()) {
            return free_scalar([&value](ValueBuilder& builder) { return builder.string(value); });
        }
        if (!member_) return false;
        const Member member = *member_;
        member_.reset();
        return own_string(member, value);
    }
    bool binary(binary_t&) { return false; }

    bool start_object(std::size_t size) {
        if (depth_ == 0 && !closed_) {
            depth_ = 1;
            return true;
        }
        return open_free([size](ValueBuilder& builder) { return builder.start_object(size); });
    }
    bool key(string_t& name) {
        if (free_) return free_->key(name);
        const auto member = member_named(name);
        if (!member || (seen_ & bit(*member)) != 0) return false;
        seen_ |= bit(*member);
        member_ = member;
        return true;
    }
    bool end_object() {
        if (free_) return close_free([](ValueBuilder& builder) { return builder.end_object(); });
        depth_ = 0;
        closed_ = true;
        return true;
    }
    bool start_array(std::size_t size) {
        return open_free([size](ValueBuilder& builder) { return builder.start_array(size); });
    }
    bool end_array() {
        return free_ && close_free([](ValueBuilder& builder) { return builder.end_array(); });
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

    CommonFrame take_frame() && {
        if (!closed_) return {};
        if (type_ == FrameType::Event && (seen_ & ~event_members) == 0 &&
            (seen_ & bit(Member::Event)) != 0) {
            event_.type = FrameType::Event;
            return std::move(event_);
        }
        if (type_ == FrameType::Reply && (seen_ & ~reply_members) == 0 &&
            (seen_ & bit(Member::Id)) != 0 && (seen_ & bit(Member::Status)) != 0) {
            reply_.type = FrameType::Reply;
            return std::move(reply_);
        }
        return {};
    }

  private:
    bool free_member() const {
        return depth_ == 1 && (member_ == Member::Payload || member_ == Member::Result);
    }

    bool member_is_optional_string() const {
        return !free_ && depth_ == 1 &&
               (member_ == Member::Channel || member_ == Member::App || member_ == Member::CallId ||
                member_ == Member::SipCallId);
    }

    bool own_string(Member member, string_t& value) {
        switch (member) {
            case Member::Type:
                if (value == "event") {
                    type_ = FrameType::Event;
                } else if (value == "reply") {
                    type_ = FrameType::Reply;
                } else {
                    return false;
                }
                return true;
            case Member::Event:
                event_.event = std::move(value);
                return true;
            case Member::Channel:
                event_.channel = std::move(value);
                return true;
            case Member::App:
                event_.app = std::move(value);
                return true;
            case Member::CallId:
                event_.call_id = std::move(value);
                return true;
            case Member::SipCallId:
                event_.sip_call_id = std::move(value);
                return true;
            case Member::Id:
                reply_.id = std::move(value);
                return true;
            case Member::Status:
                if (value == "ok") {
                    reply_.status = ReplyStatus::Ok;
                } else if (value == "error") {
                    reply_.status = ReplyStatus::Error;
                } else {
                    return false;
                }
                return true;
            case Member::Payload:
            case Member::Result:
                return false;
        }
        return false;
    }

    // The free value's builder counts its containers from the value down; the frame's own
    // object is the first level of the text.
    bool start_free() {
        if (free_) return true;
        if (!free_member()) return false;
        free_.emplace(nullptr, json_nesting_limit - 1);
        return true;
    }

    template <class Event>
    bool free_scalar(Event&& event) {
        if (!start_free() || !event(*free_)) return false;
        if (open_ == 0) finish_free();
        return true;
    }

    template <class Event>
    bool open_free(Event&& event) {
        if (!start_free()) return false;
        ++open_;
        return event(*free_);
    }

    template <class Event>
    bool close_free(Event&& event) {
        --open_;
        if (!event(*free_)) return false;
        if (open_ == 0) finish_free();
        return true;
    }

    void finish_free() {
        Json value = std::move(*free_).take_value();
        free_.reset();
        if (member_ == Member::Payload) {
            event_.payload = std::move(value);
        } else if (!value.is_null()) {
            reply_.result = std::move(value);
        }
        member_.reset();
    }

    std::size_t depth_ = 0;
    bool closed_ = false;
    unsigned seen_ = 0;
    std::optional<Member> member_;
    std::optional<FrameType> type_;
    std::optional<ValueBuilder> free_;
    std::size_t open_ = 0;
    EventFrame event_{};
    ReplyFrame reply_{};
};

}  // namespace

CommonFrame read_common_frame(std::string_view text) {
    FrameSax sax;
    try {
        if (!Json::sax_parse(text.data(), text.data() + text.size(), &sax)) return {};
    } catch (const Json::exception&) {
        return {};
    }
    return std::move(sax).take_frame();
}

}  // namespace korvel::control
