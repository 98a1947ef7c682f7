/*
 * Turns JSON values into records with uniform failure texts. read_fields sends an object or an
 * array to a walker that calls back once per member present. The scalar and map readers check a
 * single member's type, and the failure builders compose each message from describe_unexpected's
 * naming of the offending value. The helpers in the anonymous namespace shape those texts: hex
 * escapes, quoted strings, float spelling and lists of variant names.
 */
#include "wire/record_reader.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>

namespace korvel::control::record {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_code_point_escape(std::string& out, std::uint32_t code_point) {
    std::string digits;
    do {
        digits.insert(digits.begin(), hex_digits[code_point & 0xf]);
        code_point >>= 4;
    } while (code_point != 0);
    out += "\\u{";
    out += digits;
    out += '}';
}

// The text in double quotes, with quotes, backslashes and control characters escaped.
std::string quoted_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t index = 0; index < text.size(); ++index) {
        const auto byte = static_cast<unsigned char>(text[index]);
        switch (byte) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\0':
                out += "\\0";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            default:
                break;
        }
        if (byte < 0x20 || byte == 0x7f) {
            append_code_point_escape(out, byte);
        } else if (byte == 0xc2 && index + 1 < text.size() &&
                   static_cast<unsigned char>(text[index + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[index + 1]) <= 0x9f) {
            // C1 control characters, two bytes in UTF-8.
            append_code_point_escape(out, static_cast<unsigned char>(text[++index]));
        } else {
            // Any other byte, including each byte of a multi-byte UTF-8 sequence, is copied
            // unchanged.
            out += static_cast<char>(byte);
        }
    }
    out += '"';
    return out;
}

// Takes the shortest round-trip text from to_chars, drops an exponent's plus sign and adds ".0"
// when the text has no point, exponent, inf or nan. So 5 gives "5.0" and 1e+20 gives "1e20". It
// gives "?" only when to_chars reports an error.
std::string float_text(double number) {
    std::array<char, 64> buffer{};
    auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
    if (error != std::errc()) return "?";
    std::string text(buffer.data(), end);
    if (auto plus = text.find("e+"); plus != std::string::npos) text.erase(plus + 1, 1);
    if (text.find_first_of(".eni") == std::string::npos) text += ".0";
    return text;
}

// For {a} this gives `a`, for {a, b} it gives `a` or `b`, and for {a, b, c} it gives one of `a`,
// `b`, `c`.
std::string one_of(std::span<const std::string_view> names) {
    if (names.empty()) return "there are no variants";
    auto ticked = [](std::string_view name) { return "`" + std::string(name) + "`"; };
    if (names.size() == 1) return ticked(names[0]);
    if (names.size() == 2) return ticked(names[0]) + " or " + ticked(names[1]);
    std::string out = "one of ";
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (index > 0) out += ", ";
        out += ticked(names[index]);
    }
    return out;
}

std::string struct_with_elements(std::string_view record_name, std::size_t count) {
    return "struct " + std::string(record_name) + " with " + std::to_string(count) +
           (count == 1 ? " element" : " elements");
}

ReadResult<void> read_object(
    const Json& value, std::span<const FieldSpec> fields,
    const std::function<ReadResult<void>(std::size_t, const Json&)>& read_field) {
    // A Json object holds each name once and notes a name its text gave twice; its members
    // come sorted, so the first failure is that of the first failing member by name;
    // missing members are reported after, in member order.
    const auto& repeated = value.get_ref<const Json::object_t&>().repeated_name;
    // A repeated name fails the whole record before any member is read, even if both values were
    // valid.
    if (!repeated.empty()) return duplicate_field(repeated);
    std::vector<bool> seen(fields.size(), false);
    // Members whose names match no field are skipped without error.
    for (const auto& [name, member] : value.items()) {
        for (std::size_t index = 0; index < fields.size(); ++index) {
            if (fields[index].name != name) continue;
            seen[index] = true;
            if (auto read = read_field(index, member); !read) return read.error();
            break;
        }
    }
    // Optional and Defaulted fields may be absent. Only the first missing Required field, in field
    // order, is reported.
    for (std::size_t index = 0; index < fields.size(); ++index) {
        if (!seen[index] && fields[index].presence == Presence::Required)
            return missing_field(fields[index].name);
    }
    return {};
}

ReadResult<void> read_array(
    const Json& value, std::string_view record_name, std::span<const FieldSpec> fields,
    const std::function<ReadResult<void>(std::size_t, const Json&)>& read_field) {
    // Elements are matched to fields by position. With three fields and only the last Defaulted,
    // two elements read fine. A single element fails as invalid length 1, expected struct R with 3
    // elements, because the second field is not Defaulted.
    for (std::size_t index = 0; index < fields.size(); ++index) {
        if (index < value.size()) {
            if (auto read = read_field(index, value[index]); !read) return read.error();
        } else if (fields[index].presence != Presence::Defaulted) {
            return invalid_length(index, struct_with_elements(record_name, fields.size()));
        }
    }
    // Extra elements are checked only after every field has been read, so a bad element earlier
    // fails first.
    if (value.size() > fields.size())
        return invalid_length(value.size(), "fewer elements in array");
    return {};
}

}  // namespace

ReadResult<void> read_fields(
    const Json& value, std::string_view record_name, std::span<const FieldSpec> fields,
    const std::function<ReadResult<void>(std::size_t, const Json&)>& read_field) {
    // Anything but an object or array, null included, fails as an invalid type expecting struct
    // record_name.
    if (value.is_object()) return read_object(value, fields, read_field);
    if (value.is_array()) return read_array(value, record_name, fields, read_field);
    return invalid_type(value, "struct " + std::string(record_name));
}

ReadResult<std::string> read_string(const Json& value) {
    if (!value.is_string()) return invalid_type(value, "a string");
    return value.get_ref<const std::string&>();
}

ReadResult<std::optional<std::string>> read_optional_string(const Json& value) {
    return read_optional<std::string>(value, read_string);
}

ReadResult<std::uint32_t> read_u32(const Json& value) {
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    // Both integer kinds are range checked, so -1 or 4294967296 gives an invalid value instead of
    // a wrapped number. A float such as 1.0 is an invalid type.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > max) return invalid_value(value, "u32");
        return static_cast<std::uint32_t>(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < 0 || number > static_cast<std::int64_t>(max))
            return invalid_value(value, "u32");
        return static_cast<std::uint32_t>(number);
    }
    return invalid_type(value, "u32");
}

ReadResult<std::map<std::string, std::string>> read_string_map(const Json& value) {
    if (!value.is_object()) return invalid_type(value, "a map");
    std::map<std::string, std::string> entries;
    // The first non-string value fails the whole map. Entries come out in std::map key order.
    for (const auto& [key, member] : value.items()) {
        auto text = read_string(member);
        if (!text) return text.error();
        entries.emplace(key, std::move(*text));
    }
    return entries;
}

// "Ok" and {"Ok": null} both give Ok's index. {"Ok": 1} fails as an invalid type expecting unit,
// and {} or a two-key map fails as an invalid value.
ReadResult<std::size_t> read_variant(const Json& value, std::span<const std::string_view> names) {
    auto index_of = [&](std::string_view name) -> ReadResult<std::size_t> {
        for (std::size_t index = 0; index < names.size(); ++index) {
            if (names[index] == name) return index;
        }
        return unknown_variant(name, names);
    };
    if (value.is_string()) return index_of(value.get_ref<const std::string&>());
    if (!value.is_object()) return invalid_type(value, "string or map");
    // A repeated key counts as more than one key, even though the object holds it once.
    if (value.size() != 1 || !value.get_ref<const Json::object_t&>().repeated_name.empty())
        return invalid_value(value, "map with a single key");
    const auto member = value.items().begin();
    auto index = index_of(member.key());
    if (!index) return index.error();
    if (!member.value().is_null()) return invalid_type(member.value(), "unit");
    return *index;
}

JsonError expected_sequence(const Json& value) {
    return invalid_type(value, "a sequence");
}

std::string describe_unexpected(const Json& value) {
    // Names the kind of value and, for scalars, the value itself: true gives boolean `true` and
    // 3.5 gives floating point `3.5`. Arrays and objects are named without their contents.
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            // A discarded value is named as null.
            return "null";
        case Json::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float:
            return "floating point `" + float_text(value.get<double>()) + "`";
        case Json::value_t::string:
            return "string " + quoted_literal(value.get_ref<const std::string&>());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        case Json::value_t::binary:
            // A big integer is named as the double the JSON layer used to read it as.
            if (is_big_integer(value)) {
                const std::string digits(big_integer_digits(value));
                return "floating point `" + float_text(std::strtod(digits.c_str(), nullptr)) + "`";
            }
            return "byte array";
    }
    // Reached only for a type value outside the cases above.
    return "value";
}

JsonError invalid_type(const Json& value, std::string_view expected) {
    return JsonError{"invalid type: " + describe_unexpected(value) + ", expected " +
                     std::string(expected)};
}

JsonError invalid_value(const Json& value, std::string_view expected) {
    return JsonError{"invalid value: " + describe_unexpected(value) + ", expected " +
                     std::string(expected)};
}

JsonError invalid_length(std::size_t length, std::string_view expected) {
    return JsonError{"invalid length " + std::to_string(length) + ", expected " +
                     std::string(expected)};
}

JsonError missing_field(std::string_view name) {
    return JsonError{"missing field `" + std::string(name) + "`"};
}

JsonError duplicate_field(std::string_view name) {
    return JsonError{"duplicate field `" + std::string(name) + "`"};
}

JsonError unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
    return JsonError{"unknown variant `" + std::string(name) + "`, expected " + one_of(expected)};
}

}  // namespace korvel::control::record
