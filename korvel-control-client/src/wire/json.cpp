/*
 * Parses JSON text into Json values through a ValueBuilder SAX handler, and writes Json values
 * back as compact text. quote_long_integers wraps integer literals longer than 19 characters in
 * quotes and records each one with its ordinal among the string tokens. integer_from_digits turns
 * such digits back into a 64-bit integer, or into a binary value tagged with the big-integer
 * subtype when they do not fit. On output, write_text_of walks containers itself and writes plain
 * strings, integers and tagged binaries directly. It hands everything else to dump, which checks
 * UTF-8 strictly.
 */
#include "korvel/control/wire/json.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "wire/plain_json.hpp"
#include "wire/value_builder.hpp"

namespace korvel::control {
namespace {

using wire_detail::ValueBuilder;

// "bigint" in ASCII: the binary subtype that marks a big integer.
constexpr std::uint64_t big_integer_subtype = 0x626967696e74;

// overflowed_integer is set whenever sax_parse returns, before success is checked, so the caller
// also learns of it after a failed parse.
ReadResult<Json> parse_with(std::string_view text, const RewrittenText* rewritten,
                            bool& overflowed_integer) {
    ValueBuilder builder(rewritten);
    bool parsed = false;
    try {
        parsed = Json::sax_parse(text.data(), text.data() + text.size(), &builder);
    } catch (const Json::exception& error) {
        return JsonError{error.what()};
    }
    overflowed_integer = builder.overflowed_integer();
    if (!parsed) return std::move(builder).take_error();
    return std::move(builder).take_value();
}

// The word-wise skip may stop at a special byte or inside the last eight bytes, and all_of decides
// the rest. For example, "abc" is shorter than eight bytes, so all_of checks it whole. Any byte of
// 0x80 or more fails, so UTF-8 text goes to the serializer.
bool is_plain_ascii(std::string_view text) {
    const char* at = plain_json_detail::skip_plain_ascii(text.data(), text.data() + text.size());
    return std::all_of(at, text.data() + text.size(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
    });
}

void write_text_of(std::string& out, const Json& value);

// `dump` builds a serializer for every call, with allocations of its own: what needs no
// escaping is written here, and only the rest (escapes, UTF-8 to check, floats) goes to it.
void write_string(std::string& out, std::string_view text) {
    if (!is_plain_ascii(text)) {
        // The strict handler makes dump throw on invalid UTF-8, and append_whole catches that
        // throw.
        out += Json(text).dump(-1, ' ', false, Json::error_handler_t::strict);
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

template <class Integer>
void write_integer(std::string& out, Integer number) {
    // 24 bytes hold the 20 characters of the longest value, -9223372036854775808, so to_chars
    // cannot run out of room.
    char digits[24];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), number);
    out.append(digits, written.ptr);
}

void write_array(std::string& out, const Json::array_t& elements) {
    out += '[';
    for (std::size_t index = 0; index < elements.size(); ++index) {
        if (index > 0) out += ',';
        write_text_of(out, elements[index]);
    }
    out += ']';
}

void write_object(std::string& out, const Json::object_t& members) {
    out += '{';
    bool first = true;
    for (const auto& [name, member] : members) {
        if (!first) out += ',';
        first = false;
        write_string(out, name);
        out += ':';
        write_text_of(out, member);
    }
    out += '}';
}

void write_text_of(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::object:
            return write_object(out, value.get_ref<const Json::object_t&>());
        case Json::value_t::array:
            return write_array(out, value.get_ref<const Json::array_t&>());
        case Json::value_t::string:
            return write_string(out, value.get_ref<const Json::string_t&>());
        case Json::value_t::number_integer:
            return write_integer(out, value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return write_integer(out, value.get<std::uint64_t>());
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::null:
            out += "null";
            return;
        // A tagged binary is written as its stored digits without quotes, so 18446744073709551616
        // goes out as a bare number. Untagged binaries and floats fall through to dump.
        case Json::value_t::binary:
            if (is_big_integer(value)) {
                out += big_integer_digits(value);
                return;
            }
            break;
        default:
            break;
    }
    out += value.dump(-1, ' ', false, Json::error_handler_t::strict);
}

// Runs `write`, which appends to `out`; when it fails, `out` is left as it was.
template <class Write>
ReadResult<void> append_whole(std::string& out, Write write) {
    // A throw drops everything appended since this length. If an object's second key is invalid
    // UTF-8, no half-written first member is left behind.
    const auto start = out.size();
    try {
        write();
    } catch (const Json::exception& error) {
        out.resize(start);
        return JsonError{error.what()};
    }
    return {};
}

}  // namespace

std::string_view nesting_too_deep_text() {
    // Never destroyed: a connection lane may still read a frame while the process exits.
    static const std::string& text =
        *std::make_unique<std::string>("JSON nesting deeper than " +
                                       std::to_string(json_nesting_limit) +
                                       " levels is not accepted")
             .release();
    return text;
}

ReadResult<Json> parse_json_text(std::string_view text) {
    return read_keeping_long_integers(text, parse_with);
}

ReadResult<void> append_json_text(std::string& out, const Json& value) {
    return append_whole(out, [&] { write_text_of(out, value); });
}

ReadResult<void> append_json_string(std::string& out, std::string_view text) {
    return append_whole(out, [&] { write_string(out, text); });
}

bool is_big_integer(const Json& value) {
    return value.is_binary() && value.get_binary().has_subtype() &&
           value.get_binary().subtype() == big_integer_subtype;
}

std::string_view big_integer_digits(const Json& value) {
    const auto& bytes = value.get_binary();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

RewrittenText quote_long_integers(std::string_view text) {
    RewrittenText rewritten;
    rewritten.text.reserve(text.size() + 16);
    std::size_t strings = 0;
    std::size_t index = 0;
    while (index < text.size()) {
        const char c = text[index];
        // The string is copied unchanged, and a backslash skips the byte after it, so an escaped
        // quote does not end the string.
        if (c == '"') {
            const std::size_t start = index++;
            while (index < text.size() && text[index] != '"') index += text[index] == '\\' ? 2 : 1;
            // This steps past the closing quote. The clamp covers an unterminated string, or a
            // backslash as the last byte, either of which can push index past the end.
            index = std::min(index + 1, text.size());
            rewritten.text.append(text.substr(start, index - start));
            // Keys count as strings too, so each recorded integer gets the ordinal its quoted form
            // has among the rewritten text's strings.
            ++strings;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            const std::size_t start = index;
            while (index < text.size() &&
                   std::string_view("0123456789+-.eE").find(text[index]) != std::string_view::npos)
                ++index;
            const auto literal = text.substr(start, index - start);
            // The length includes the sign. In {"a":12345678901234567890} the key is string 0, and
            // the 20-character integer is quoted and recorded as string 1. A 19-character
            // 9223372036854775807 stays a number.
            if (is_integer_literal(literal) && literal.size() > 19) {
                rewritten.integers.emplace_back(strings++, literal);
                rewritten.text += '"';
                rewritten.text.append(literal);
                rewritten.text += '"';
            } else {
                rewritten.text.append(literal);
            }
        } else {
            rewritten.text += c;
            ++index;
        }
    }
    return rewritten;
}

// Text starting with '-' is parsed whole as int64, and any other text as uint64. Text that is out
// of range or not fully consumed is kept as characters in a tagged binary. Examples are
// 18446744073709551616 and -9223372036854775809.
Json integer_from_digits(std::string_view digits) {
    const char* end = digits.data() + digits.size();
    if (digits.starts_with('-')) {
        std::int64_t number = 0;
        if (auto [last, error] = std::from_chars(digits.data(), end, number);
            error == std::errc() && last == end)
            return Json(number);
    } else {
        std::uint64_t number = 0;
        if (auto [last, error] = std::from_chars(digits.data(), end, number);
            error == std::errc() && last == end)
            return Json(number);
    }
    return Json::binary(Json::binary_t::container_type(digits.begin(), digits.end()),
                        big_integer_subtype);
}

}  // namespace korvel::control
