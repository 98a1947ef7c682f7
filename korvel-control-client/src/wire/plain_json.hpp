#pragma once
// A quick walk over JSON text in the plain form nearly every frame takes, for a nlohmann
// SAX handler. It gives the handler exactly the events nlohmann's parser would give it,
// without the parser's per-token buffers. Text outside that form (a float, a \u escape, an
// integer of more than 18 digits, a syntax error, anything unusual) is left to the parser:
// the walk then says `Unsupported`, and the caller reads the text the general way.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "korvel/control/wire/json.hpp"

namespace korvel::control {

enum class PlainScan : std::uint8_t {
    Done,         // the whole text was read and every event taken
    Refused,      // the handler returned false, as it would have under the parser
    Unsupported,  // the text needs the parser
};

namespace plain_json_detail {

inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool is_continuation(unsigned char c) {
    return c >= 0x80 && c <= 0xBF;
}

// The length of the well-formed UTF-8 sequence at `at`, or 0; the lead byte is >= 0x80.
inline std::size_t utf8_sequence(const unsigned char* at, const unsigned char* end) {
    const auto left = static_cast<std::size_t>(end - at);
    const unsigned char lead = at[0];
    auto within = [&](std::size_t n, unsigned char low, unsigned char high) -> std::size_t {
        if (left < n || at[1] < low || at[1] > high) return 0;
        for (std::size_t i = 2; i < n; ++i)
            if (!is_continuation(at[i])) return 0;
        return n;
    };
    if (lead >= 0xC2 && lead <= 0xDF) return within(2, 0x80, 0xBF);
    if (lead == 0xE0) return within(3, 0xA0, 0xBF);
    if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF)
        return within(3, 0x80, 0xBF);
    if (lead == 0xED) return within(3, 0x80, 0x9F);
    if (lead == 0xF0) return within(4, 0x90, 0xBF);
    if (lead >= 0xF1 && lead <= 0xF3) return within(4, 0x80, 0xBF);
    if (lead == 0xF4) return within(4, 0x80, 0x8F);
    return 0;
}

// The end of the run of plain ASCII (no quote, no backslash, no control character) that
// starts at `at`, read eight bytes at a time: the first byte after the run, or, within the
// text's last eight bytes, where the bytes were left to the caller.
inline const char* skip_plain_ascii(const char* at, const char* end) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    // Below the first byte that is high or special nothing is flagged and nothing borrows,
    // so the lowest flag marks that byte.
    auto below = [](std::uint64_t word, std::uint64_t n) {
        return (word - ones * n) & ~word & highs;
    };
    while (end - at >= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, at, sizeof word);
        const std::uint64_t stops = below(word, 0x20) | below(word ^ (ones * '"'), 1) |
                                    below(word ^ (ones * '\\'), 1) | (word & highs);
        if (stops != 0) {
            const int first = std::endian::native == std::endian::little ? std::countr_zero(stops)
                                                                         : std::countl_zero(stops);
            return at + first / 8;
        }
        at += 8;
    }
    return at;
}

inline bool short_escape(char c, char& out) {
    constexpr std::string_view escaped = "\"\\/bfnrt";
    constexpr std::string_view decoded = "\"\\/\b\f\n\r\t";
    const auto at = escaped.find(c);
    if (at == std::string_view::npos) return false;
    out = decoded[at];
    return true;
}

template <class Sax>
class PlainScanner {
  public:
    PlainScanner(std::string_view text, Sax& sax, const char** read_up_to)
        : at_(text.data()), end_(text.data() + text.size()), sax_(sax), read_up_to_(read_up_to) {}

    PlainScan run() {
        skip_space();
        auto step = Step::Value;
        for (;;) {
            switch (step) {
                case Step::Value:
                    step = value();
                    break;
                case Step::AfterValue:
                    step = after_value();
                    break;
                case Step::Done:
                    return PlainScan::Done;
                case Step::Refused:
                    return PlainScan::Refused;
                case Step::Unsupported:
                    return PlainScan::Unsupported;
            }
        }
    }

  private:
    enum class Step : std::uint8_t { Value, AfterValue, Done, Refused, Unsupported };
    static constexpr std::size_t unknown_size = static_cast<std::size_t>(-1);
    // Deeper than any handler of ours accepts; deeper text is the parser's.
    static constexpr std::size_t deepest = json_nesting_limit + 2;

    static Step taken(bool accepted) { return accepted ? Step::AfterValue : Step::Refused; }

    Step value() {
        if (at_ == end_) return Step::Unsupported;
        switch (*at_) {
            case '{':
                return open(true);
            case '[':
                return open(false);
            case '"':
                return read_string() ? taken(sax_.string(scratch_)) : Step::Unsupported;
            case 't':
                return literal("true") ? taken(sax_.boolean(true)) : Step::Unsupported;
            case 'f':
                return literal("false") ? taken(sax_.boolean(false)) : Step::Unsupported;
            case 'n':
                return literal("null") ? taken(sax_.null()) : Step::Unsupported;
            default:
                return number();
        }
    }

    Step open(bool object) {
        if (depth_ == deepest) return Step::Unsupported;
        ++at_;
        mark();
        if (!(object ? sax_.start_object(unknown_size) : sax_.start_array(unknown_size)))
            return Step::Refused;
        objects_[depth_++] = object;
        skip_space();
        // after_value reads an empty container's closing bracket.
        if (at_ != end_ && *at_ == (object ? '}' : ']')) return Step::AfterValue;
        return object ? member_name() : Step::Value;
    }

    // Separators and closing brackets, up to the next value or the end of the text.
    Step after_value() {
        for (;;) {
            skip_space();
            if (depth_ == 0) return at_ == end_ ? Step::Done : Step::Unsupported;
            if (at_ == end_) return Step::Unsupported;
            const bool object = objects_[depth_ - 1];
            if (*at_ == ',') {
                ++at_;
                skip_space();
                return object ? member_name() : Step::Value;
            }
            if (*at_ != (object ? '}' : ']')) return Step::Unsupported;
            ++at_;
            mark();
            --depth_;
            if (!(object ? sax_.end_object() : sax_.end_array())) return Step::Refused;
        }
    }

    Step member_name() {
        if (at_ == end_ || *at_ != '"' || !read_string()) return Step::Unsupported;
        if (!sax_.key(scratch_)) return Step::Refused;
        skip_space();
        if (at_ == end_ || *at_ != ':') return Step::Unsupported;
        ++at_;
        skip_space();
        return Step::Value;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() ||
            std::string_view(at_, word.size()) != word)
            return false;
        at_ += word.size();
        return true;
    }

    // An integer of up to 18 digits, which both 64-bit types hold; anything else is left to
    // the parser, which decides floats and overflow.
    Step number() {
        const bool negative = *at_ == '-';
        const char* digits = negative ? at_ + 1 : at_;
        const char* stop = digits;
        std::uint64_t value = 0;
        while (stop != end_ && *stop >= '0' && *stop <= '9' && stop - digits <= 18) {
            value = value * 10 + static_cast<std::uint64_t>(*stop - '0');
            ++stop;
        }
        const auto count = stop - digits;
        if (count == 0 || count > 18 || (*digits == '0' && count > 1)) return Step::Unsupported;
        if (stop != end_ && (*stop == '.' || *stop == 'e' || *stop == 'E'))
            return Step::Unsupported;
        at_ = stop;
        return taken(negative ? sax_.number_integer(-static_cast<std::int64_t>(value))
                              : sax_.number_unsigned(value));
    }

    // A string into scratch_: UTF-8 as the parser checks it, and the short escapes.
    bool read_string() {
        scratch_.clear();
        ++at_;
        const char* run = at_;
        while (at_ != end_) {
            at_ = skip_plain_ascii(at_, end_);
            if (at_ == end_) break;
            const auto c = static_cast<unsigned char>(*at_);
            if (c == '"') {
                scratch_.append(run, at_);
                ++at_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                char decoded = 0;
                if (end_ - at_ < 2 || !short_escape(at_[1], decoded)) return false;
                scratch_.append(run, at_);
                scratch_.push_back(decoded);
                at_ += 2;
                run = at_;
                continue;
            }
            if (c < 0x80) {
                ++at_;
                continue;
            }
            const auto length = utf8_sequence(reinterpret_cast<const unsigned char*>(at_),
                                              reinterpret_cast<const unsigned char*>(end_));
            if (length == 0) return false;
            at_ += length;
        }
        return false;
    }

    void skip_space() {
        while (at_ != end_ && is_space(*at_)) ++at_;
    }

    // The handler may want to know where a container's bracket ends.
    void mark() {
        if (read_up_to_ != nullptr) *read_up_to_ = at_;
    }

    const char* at_;
    const char* end_;
    Sax& sax_;
    const char** read_up_to_;
    std::string scratch_;
    std::array<bool, deepest> objects_{};
    std::size_t depth_ = 0;
};

}  // namespace plain_json_detail

// Walks `text` for `sax` when it is plain JSON; `read_up_to`, when given, is set just past
// each bracket before the handler hears of it.
template <class Sax>
PlainScan scan_plain_json(std::string_view text, Sax& sax, const char** read_up_to = nullptr) {
    return plain_json_detail::PlainScanner<Sax>(text, sax, read_up_to).run();
}

}  // namespace korvel::control
