#include "wire/frame_reader.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

#include "korvel/control/wire/plain_json.hpp"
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

// The parser's walk over the text, telling the reader how far it has read: a container's
// events come right after the parser has read its bracket, so the reader can mark where an
// object or array payload starts and ends.
class TrackedChar {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackedChar() = default;
    TrackedChar(const char* at, const char** read_up_to) : at_(at), read_up_to_(read_up_to) {}

    reference operator*() const { return *at_; }
    TrackedChar& operator++() {
        *read_up_to_ = ++at_;
        return *this;
    }
    TrackedChar operator++(int) {
        auto before = *this;
        ++*this;
        return before;
    }
    friend bool operator==(const TrackedChar& a, const TrackedChar& b) { return a.at_ == b.at_; }

  private:
    const char* at_ = nullptr;
    const char** read_up_to_ = nullptr;
};

// Reads the frame's own members as they pass. An event's object or array payload is kept
// as its text, checked by the parser but not built; any other free value (a scalar payload,
// a reply's result) goes to the one value builder, so it comes out as parse_json_text makes
// it. Every callback that meets something outside the common form stops the parse.
class FrameSax : public wire_detail::JsonSaxTypes {
  public:
    FrameSax(std::string_view text, const char* const* read_up_to)
        : text_(text), read_up_to_(read_up_to) {}

    bool null() {
        if (!passing_text_ && member_is_optional_string()) {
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
        if (passing_text_ || free_ || free_member()) {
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
        if (passing_text_) return true;
        if (free_) return free_->key(name);
        const auto member = member_named(name);
        if (!member || (seen_ & bit(*member)) != 0) return false;
        seen_ |= bit(*member);
        member_ = member;
        return true;
    }
    bool end_object() {
        if (passing_text_ || free_)
            return close_free([](ValueBuilder& builder) { return builder.end_object(); });
        depth_ = 0;
        closed_ = true;
        return true;
    }
    bool start_array(std::size_t size) {
        return open_free([size](ValueBuilder& builder) { return builder.start_array(size); });
    }
    bool end_array() {
        return (passing_text_ || free_) &&
               close_free([](ValueBuilder& builder) { return builder.end_array(); });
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
        free_.emplace(nullptr, free_nesting_limit);
        return true;
    }

    template <class Event>
    bool free_scalar(Event&& event) {
        if (passing_text_) return true;
        if (!start_free() || !event(*free_)) return false;
        if (open_ == 0) finish_free();
        return true;
    }

    template <class Event>
    bool open_free(Event&& event) {
        if (passing_text_) return ++open_ <= free_nesting_limit;
        if (open_ == 0 && !free_ && depth_ == 1 && member_ == Member::Payload)
            return start_payload_text();
        if (!start_free()) return false;
        ++open_;
        return event(*free_);
    }

    template <class Event>
    bool close_free(Event&& event) {
        --open_;
        if (passing_text_) return open_ != 0 || finish_payload_text();
        if (!event(*free_)) return false;
        if (open_ == 0) finish_free();
        return true;
    }

    // The parser has just read the payload's opening bracket.
    bool start_payload_text() {
        const auto start = static_cast<std::size_t>(*read_up_to_ - text_.data());
        if (start == 0 || (text_[start - 1] != '{' && text_[start - 1] != '[')) return false;
        payload_start_ = start - 1;
        passing_text_ = true;
        open_ = 1;
        return true;
    }

    // ... and now its closing one.
    bool finish_payload_text() {
        const auto end = static_cast<std::size_t>(*read_up_to_ - text_.data());
        if (end <= payload_start_ || (text_[end - 1] != '}' && text_[end - 1] != ']')) return false;
        event_.payload_text.assign(text_.substr(payload_start_, end - payload_start_));
        passing_text_ = false;
        member_.reset();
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

    // The containers a free value may open, counted from the value down, as the builder
    // counts them: the frame's own object is the first level of the text.
    static constexpr std::size_t free_nesting_limit = json_nesting_limit - 1;

    std::string_view text_;
    const char* const* read_up_to_;
    bool passing_text_ = false;
    std::size_t payload_start_ = 0;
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

// The quick walk, when the text is plain JSON; nothing when it needs the parser.
std::optional<CommonFrame> read_plain_frame(std::string_view text) {
    const char* read_up_to = text.data();
    FrameSax sax(text, &read_up_to);
    switch (scan_plain_json(text, sax, &read_up_to)) {
        case PlainScan::Done:
            return std::move(sax).take_frame();
        case PlainScan::Refused:
            return CommonFrame{};
        case PlainScan::Unsupported:
            break;
    }
    return std::nullopt;
}

CommonFrame read_parsed_frame(std::string_view text) {
    const char* read_up_to = text.data();
    FrameSax sax(text, &read_up_to);
    const TrackedChar first(text.data(), &read_up_to);
    const TrackedChar last(text.data() + text.size(), &read_up_to);
    if (!Json::sax_parse(first, last, &sax)) return {};
    return std::move(sax).take_frame();
}

}  // namespace

CommonFrame read_common_frame(std::string_view text) {
    try {
        if (auto frame = read_plain_frame(text)) return std::move(*frame);
        return read_parsed_frame(text);
    } catch (const Json::exception&) {
        return {};
    }
}

}  // namespace korvel::control
