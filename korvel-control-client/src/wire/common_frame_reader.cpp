/*
 * Reads an inbound event or reply frame in one SAX walk over its text, without a JSON tree for the
 * frame object. read_common_frame runs scan_plain_json with a FrameSax and shares a read position
 * with it, so the handler can slice a payload's text straight out of the input. The handler stores
 * each top-level member into FrameParts and records it in a bit set; a payload container is kept
 * as its text, and other free values go to a ValueBuilder. take_frame accepts the result only if
 * the object closed and the seen members fit the event or reply record; anything else gives the
 * empty variant.
 */
#include "wire/common_frame_reader.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "wire/frame_members.hpp"
#include "wire/plain_json.hpp"
#include "wire/value_builder.hpp"

namespace korvel::control {
namespace {

using wire_detail::bit;
using wire_detail::FrameMember;
using wire_detail::MemberForm;
using wire_detail::spec_of;
using wire_detail::ValueBuilder;

// Linear search for a name's position in a name table; the callers cast the position straight to
// the matching enum.
std::optional<std::size_t> index_of(std::span<const std::string_view> names,
                                    std::string_view name) {
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (names[index] == name) return index;
    }
    return std::nullopt;
}

// Reads the frame's own members as they pass. An event's object or array payload is kept
// as its text, checked by the walk but not built; any other free value (a scalar payload,
// a reply's result) goes to the one value builder, so it comes out as parse_json_text makes
// it, and a scalar payload is kept as that value's text. Every callback that meets something
// outside the common form stops the walk.
class FrameSax : public wire_detail::JsonSaxTypes {
  public:
    FrameSax(std::string_view text, const char* const* read_up_to)
        : text_(text), read_up_to_(read_up_to) {}

    // A null for an own OptionalText member means none, so the member is cleared rather than sent
    // to the builder; any other null counts as a free scalar.
    bool null() {
        if (!passing_text_ && own_member_is(MemberForm::OptionalText)) {
            member_.reset();
            return true;
        }
        return free_scalar([](ValueBuilder& builder) { return builder.null(); });
    }
    // Booleans and numbers can only be part of a free value: outside one, start_free fails and so
    // does the walk.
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
    // A string inside payload text, inside a free value, or as the free member's whole value goes
    // to the builder. Otherwise it must be the value of the own member just named by key, which is
    // consumed here so that no second value can land on it.
    bool string(string_t& value) {
        if (passing_text_ || free_ || free_member()) {
            return free_scalar([&value](ValueBuilder& builder) { return builder.string(value); });
        }
        // No member waits for a value, as with a bare string for the whole text: not a frame.
        if (!member_) return false;
        const FrameMember member = *member_;
        member_.reset();
        return own_string(member, value);
    }
    bool binary(binary_t&) { return false; }

    // The first object opened is the frame itself. closed_ keeps an object that opens after the
    // frame has closed from being taken as the frame again.
    bool start_object(std::size_t size) {
        if (depth_ == 0 && !closed_) {
            depth_ = 1;
            return true;
        }
        return open_free([size](ValueBuilder& builder) { return builder.start_object(size); });
    }
    // Keys inside payload text are passed over, and keys inside a free value go to its builder. At
    // the frame's level each key must name a known member that has not been seen yet; the error
    // body is refused, so a reply carrying one is left to the general reader.
    bool key(string_t& name) {
        if (passing_text_) return true;
        if (free_) return free_->key(name);
        const auto member = wire_detail::frame_member_named(name);
        if (!member || (seen_ & bit(*member)) != 0 ||
            spec_of(*member).form == MemberForm::ErrorBody)
            return false;
        seen_ |= bit(*member);
        member_ = member;
        return true;
    }
    // With no free value or payload text open, the only object that can close here is the frame's
    // own.
    bool end_object() {
        if (passing_text_ || free_)
            return close_free([](ValueBuilder& builder) { return builder.end_object(); });
        depth_ = 0;
        closed_ = true;
        return true;
    }
    // An array is never the frame itself, so it must be the payload text or part of a free value.
    bool start_array(std::size_t size) {
        return open_free([size](ValueBuilder& builder) { return builder.start_array(size); });
    }
    // A closing bracket outside a free value or payload text fails the walk.
    bool end_array() {
        return (passing_text_ || free_) &&
               close_free([](ValueBuilder& builder) { return builder.end_array(); });
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

    // The type read from "type" picks the record, and the seen members must fit it; an event frame
    // that also carries "id", for instance, has a bit outside event_record.all and is refused.
    CommonFrame take_frame() && {
        if (!closed_) return {};
        if (parts_.type == FrameType::Event && has_members_of(wire_detail::event_record))
            return std::move(parts_).take_event();
        if (parts_.type == FrameType::Reply && has_members_of(wire_detail::reply_record))
            return std::move(parts_).take_reply();
        return {};
    }

  private:
    // With Id=0, Type=1, Event=2, Payload=10: an event holding type, event and payload sets bits
    // 1, 2 and 10, which lie within the event record's all and cover its required bits 1 and 2.
    bool has_members_of(const wire_detail::FrameRecord& record) const {
        return (seen_ & ~record.all) == 0 && (seen_ & record.required) == record.required;
    }

    // True only at the frame's own level, with no free value open, for the member whose key was
    // just read.
    bool own_member_is(MemberForm form) const {
        return !free_ && depth_ == 1 && member_ && spec_of(*member_).form == form;
    }

    bool free_member() const { return own_member_is(MemberForm::FreeValue); }

    bool own_string(FrameMember member, string_t& value) {
        switch (spec_of(member).form) {
            case MemberForm::FrameType:
                return read_frame_type(value);
            case MemberForm::Text:
                parts_.text(member) = std::move(value);
                return true;
            case MemberForm::OptionalText:
                parts_.optional_text(member) = std::move(value);
                return true;
            case MemberForm::Status:
                return read_status(value);
            case MemberForm::FreeValue:
            case MemberForm::ErrorBody:
                return false;
        }
        return false;
    }

    // Types other than Event and Reply fail the walk, so the general reader reports them.
    bool read_frame_type(std::string_view name) {
        const auto index = index_of(wire_detail::frame_type_names, name);
        if (!index) return false;
        const auto type = static_cast<FrameType>(*index);
        if (type != FrameType::Event && type != FrameType::Reply) return false;
        parts_.type = type;
        return true;
    }

    // The status's position in reply_status_names is taken as its ReplyStatus.
    bool read_status(std::string_view name) {
        const auto index = index_of(wire_detail::reply_status_names, name);
        if (!index) return false;
        parts_.reply.status = static_cast<ReplyStatus>(*index);
        return true;
    }

    // The free value's builder counts its containers from the value down; the frame's own
    // object is the first level of the text.
    bool start_free() {
        if (free_) return true;
        // A free value can start only as the value of a FreeValue member at the frame's level;
        // anywhere else the walk fails.
        if (!free_member()) return false;
        free_.emplace(nullptr, free_nesting_limit);
        return true;
    }

    template <class Event>
    bool free_scalar(Event&& event) {
        // Scalars inside payload text are already part of the slice that will be kept.
        if (passing_text_) return true;
        if (!start_free() || !event(*free_)) return false;
        // A scalar with no container open is the whole free value and is stored at once; inside a
        // container it waits for the last close.
        return open_ != 0 || finish_free();
    }

    template <class Event>
    bool open_free(Event&& event) {
        // Inside payload text no builder sees the containers, so only their depth is counted,
        // against the same limit.
        if (passing_text_) return ++open_ <= free_nesting_limit;
        // A container as the payload's whole value starts a text capture instead of a builder; a
        // scalar payload reaches the builder through free_scalar.
        if (open_ == 0 && !free_ && depth_ == 1 && member_ == FrameMember::Payload)
            return start_payload_text();
        if (!start_free()) return false;
        ++open_;
        return event(*free_);
    }

    template <class Event>
    bool close_free(Event&& event) {
        // open_ counts the containers still open inside the free value or payload text; reaching
        // zero ends it.
        --open_;
        if (passing_text_) return open_ != 0 || finish_payload_text();
        if (!event(*free_)) return false;
        return open_ != 0 || finish_free();
    }

    // The walk has just read the payload's opening bracket.
    bool start_payload_text() {
        // read_up_to_ points just past the opening bracket: in {"payload":[1]} it sits at 12, so
        // the bracket is at 11. If the bracket is not right behind it, the walk fails rather than
        // slicing the wrong text.
        const auto start = static_cast<std::size_t>(*read_up_to_ - text_.data());
        if (start == 0 || (text_[start - 1] != '{' && text_[start - 1] != '[')) return false;
        payload_start_ = start - 1;
        passing_text_ = true;
        open_ = 1;
        return true;
    }

    // ... and now its closing one.
    bool finish_payload_text() {
        // Continuing the example, ']' at 13 gives end 14, and the kept text is the three
        // characters "[1]".
        const auto end = static_cast<std::size_t>(*read_up_to_ - text_.data());
        if (end <= payload_start_ || (text_[end - 1] != '}' && text_[end - 1] != ']')) return false;
        parts_.event.payload.assign(text_.substr(payload_start_, end - payload_start_));
        passing_text_ = false;
        member_.reset();
        return true;
    }

    bool finish_free() {
        // Storing can fail (a payload that does not serialize), which fails the walk; member_ is
        // cleared so the member takes no second value.
        const bool set = bool(parts_.set_free_value(*member_, std::move(*free_).take_value()));
        free_.reset();
        member_.reset();
        return set;
    }

    // The containers a free value may open, counted from the value down, as the builder
    // counts them: the frame's own object is the first level of the text.
    static constexpr std::size_t free_nesting_limit = json_nesting_limit - 1;

    std::string_view text_;
    const char* const* read_up_to_;
    // True while the walk is inside the payload's container text, which is sliced rather than
    // built.
    bool passing_text_ = false;
    std::size_t payload_start_ = 0;
    // 1 while inside the frame's own object; 0 before it opens and after it closes.
    std::size_t depth_ = 0;
    bool closed_ = false;
    // One bit per member read, as bit() gives, so duplicates and strays can be told apart.
    unsigned seen_ = 0;
    // The own member whose key was read and whose value has not come yet.
    std::optional<FrameMember> member_;
    std::optional<ValueBuilder> free_;
    // Containers open inside the current free value or payload text.
    std::size_t open_ = 0;
    wire_detail::FrameParts parts_;
};

}  // namespace

// A scan that ends other than Done, or a JSON exception thrown along the way, gives the empty
// variant, so the caller falls back to the general reader.
CommonFrame read_common_frame(std::string_view text) {
    const char* read_up_to = text.data();
    FrameSax sax(text, &read_up_to);
    try {
        if (scan_plain_json(text, sax, &read_up_to) == PlainScan::Done)
            return std::move(sax).take_frame();
    } catch (const Json::exception&) {
    }
    return {};
}

}  // namespace korvel::control
