#pragma once
// The generic JSON value of the control protocol and its text form.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

#include "korvel/control/error.hpp"

namespace korvel::control {

// An object's members, sorted by name, so every object is written sorted. A value keeps
// one member per name; `repeated_name` remembers the first name that the parsed text gave
// twice, because a record read from that object must fail on it.
template <class Name, class Value, class... Rest>
class JsonMembers : public std::map<Name, Value, Rest...> {
  public:
    using std::map<Name, Value, Rest...>::map;

    Name repeated_name;
};

using Json = nlohmann::basic_json<JsonMembers>;

template <class T>
using ReadResult = boost::system::result<T, JsonError>;

// The deepest nesting of arrays and objects a parsed text or a converted value may have,
// counting the outermost container as one. No real frame comes near it, and every
// recursive step over a value (copy, write, conversion to Python) stays far from the end
// of the smallest thread stack.
inline constexpr std::size_t json_nesting_limit = 128;
std::string_view nesting_too_deep_text();

// Parses one JSON text, failing with the parser's description. Nesting deeper than the
// limit fails. A member name given twice in one object keeps its last value and is noted
// in the object's `repeated_name`. An integer literal outside the 64-bit ranges is kept
// exactly, as a big integer.
ReadResult<Json> parse_json_text(std::string_view text);

// Appends the compact JSON text of `value`, as `dump` writes it; big integers are written as
// their digits. Fails on text that is not UTF-8, and then appends nothing.
ReadResult<void> append_json_text(std::string& out, const Json& value);
// Appends `text` as a JSON string, as `append_json_text` would.
ReadResult<void> append_json_string(std::string& out, std::string_view text);

// An integer that fits neither std::int64_t nor std::uint64_t, held as its decimal
// digits (with a leading '-' when negative) in a binary value of its own subtype.
bool is_big_integer(const Json& value);
// The digits of a big integer; the value must be one.
std::string_view big_integer_digits(const Json& value);
// An optional '-' and decimal digits: the text of a JSON integer.
inline bool is_integer_literal(std::string_view text) {
    if (text.starts_with('-')) text.remove_prefix(1);
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The parser's out_of_range error of a number it cannot hold.
inline constexpr int number_overflow_error = 406;

// `digits` must be a JSON integer literal; one within the 64-bit ranges gives an ordinary
// integer.
Json integer_from_digits(std::string_view digits);

// The parser holds integers of up to about 300 digits as doubles and refuses longer ones. A
// text it refused for one is read again with every integer literal of more than 19 digits
// rewritten as a string, each remembered by the ordinal of its string among all the text's
// strings (member names included), so that a reader can turn them back into integers.
struct RewrittenText {
    std::string text;
    std::vector<std::pair<std::size_t, std::string>> integers;
};
RewrittenText quote_long_integers(std::string_view text);

// `read(text, rewritten, overflowed_integer)` over `text`, and once more over its rewritten
// form when the parser refused one of its integers: every reader of a JSON text reads the
// rare long integer the same way.
template <class Read>
auto read_keeping_long_integers(std::string_view text, Read read) {
    bool overflowed_integer = false;
    auto result = read(text, nullptr, overflowed_integer);
    if (result || !overflowed_integer) return result;
    const RewrittenText rewritten = quote_long_integers(text);
    return read(std::string_view(rewritten.text), &rewritten, overflowed_integer);
}

// Follows the strings of a rewritten text as a reader meets them; without one, no string is
// an integer.
class QuotedIntegers {
  public:
    explicit QuotedIntegers(const RewrittenText* rewritten) : rewritten_(rewritten) {}

    // Called for every string and member name, in the text's order: the digits when this
    // one was an integer literal.
    std::optional<std::string_view> next_string() {
        if (rewritten_ == nullptr) return std::nullopt;
        const std::size_t ordinal = strings_++;
        const auto& integers = rewritten_->integers;
        if (next_integer_ < integers.size() && integers[next_integer_].first == ordinal)
            return integers[next_integer_++].second;
        return std::nullopt;
    }

  private:
    const RewrittenText* rewritten_;
    std::size_t strings_ = 0;
    std::size_t next_integer_ = 0;
};

}  // namespace korvel::control
