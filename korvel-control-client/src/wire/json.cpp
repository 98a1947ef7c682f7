#include "korvel/control/wire/json.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

namespace korvel::control {
namespace {

// "bigint" in ASCII: the binary subtype that marks a big integer.
constexpr std::uint64_t big_integer_subtype = 0x626967696e74;

// The out_of_range error of a number the parser cannot hold.
constexpr int number_overflow_error = 406;

bool is_integer_literal(std::string_view text) {
    if (text.starts_with('-')) text.remove_prefix(1);
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Where the text holds integer literals too long for the parser, they are rewritten as
// strings, each remembered by the ordinal of its string among all the text's strings
// (member names included), so that the builder can turn them back into integers.
struct RewrittenText {
    std::string text;
    std::vector<std::pair<std::size_t, std::string>> integers;
};

RewrittenText quote_long_integers(std::string_view text) {
    RewrittenText rewritten;
    rewritten.text.reserve(text.size() + 16);
    std::size_t strings = 0;
    std::size_t index = 0;
    while (index < text.size()) {
        const char c = text[index];
        if (c == '"') {
            const std::size_t start = index++;
            while (index < text.size() && text[index] != '"') index += text[index] == '\\' ? 2 : 1;
            index = std::min(index + 1, text.size());
            rewritten.text.append(text.substr(start, index - start));
            ++strings;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            const std::size_t start = index;
            while (index < text.size() &&
                   std::string_view("0123456789+-.eE").find(text[index]) != std::string_view::npos)
                ++index;
            const auto literal = text.substr(start, index - start);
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

// Builds the value from the parser's events, as nlohmann's own builder does, with the
// nesting bound, the repeated-name note and exact integers on top.
class ValueBuilder {
  public:
    using string_t = Json::string_t;
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using binary_t = Json::binary_t;

    explicit ValueBuilder(const RewrittenText* rewritten) : rewritten_(rewritten) {}

    bool null() { return place(Json(nullptr)) != nullptr; }
    bool boolean(bool value) { return place(Json(value)) != nullptr; }
    bool number_integer(number_integer_t value) { return place(Json(value)) != nullptr; }
    bool number_unsigned(number_unsigned_t value) { return place(Json(value)) != nullptr; }
    bool number_float(number_float_t value, const string_t& text) {
        if (is_integer_literal(text)) return place(integer_from_digits(text)) != nullptr;
        return place(Json(value)) != nullptr;
    }
    bool string(string_t& value) {
        if (auto digits = next_string_is_integer())
            return place(integer_from_digits(*digits)) != nullptr;
        return place(Json(std::move(value))) != nullptr;
    }
    bool binary(binary_t& value) { return place(Json::binary(std::move(value))) != nullptr; }

    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool key(string_t& name) {
        next_string_is_integer();
        auto& members = *open_.back()->get_ptr<Json::object_t*>();
        auto [member, inserted] = members.try_emplace(std::move(name));
        if (!inserted && members.repeated_name.empty()) members.repeated_name = member->first;
        member_ = &member->second;
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_array() {
        open_.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string& token,
                     const nlohmann::detail::exception& error) {
        error_ = JsonError{error.what()};
        overflowed_integer_ = error.id == number_overflow_error && is_integer_literal(token);
        return false;
    }

    Json take_value() && { return std::move(value_); }
    JsonError take_error() && { return std::move(error_).value_or(JsonError{"parse error"}); }
    bool overflowed_integer() const { return overflowed_integer_; }

  private:
    Json* place(Json&& value) {
        if (open_.empty()) {
            value_ = std::move(value);
            return &value_;
        }
        Json& container = *open_.back();
        if (container.is_array()) {
            auto& elements = *container.get_ptr<Json::array_t*>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    bool open(Json::value_t type) {
        if (open_.size() == json_nesting_limit) {
            error_ = JsonError{std::string(nesting_too_deep_text())};
            return false;
        }
        open_.push_back(place(Json(type)));
        return true;
    }

    std::optional<std::string_view> next_string_is_integer() {
        if (rewritten_ == nullptr) return std::nullopt;
        const std::size_t ordinal = strings_++;
        const auto& integers = rewritten_->integers;
        if (next_integer_ < integers.size() && integers[next_integer_].first == ordinal)
            return integers[next_integer_++].second;
        return std::nullopt;
    }

    const RewrittenText* rewritten_;
    std::size_t strings_ = 0;
    std::size_t next_integer_ = 0;
    Json value_;
    std::vector<Json*> open_;
    Json* member_ = nullptr;
    std::optional<JsonError> error_;
    bool overflowed_integer_ = false;
};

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

bool contains_big_integer(const Json& value) {
    if (value.is_binary()) return is_big_integer(value);
    if (!value.is_structured()) return false;
    for (const Json& element : value) {
        if (contains_big_integer(element)) return true;
    }
    return false;
}

void append_with_big_integers(std::string& out, const Json& value) {
    if (is_big_integer(value)) {
        out += big_integer_digits(value);
    } else if (value.is_array()) {
        out += '[';
        for (std::size_t index = 0; index < value.size(); ++index) {
            if (index > 0) out += ',';
            append_with_big_integers(out, value[index]);
        }
        out += ']';
    } else if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [name, member] : value.items()) {
            if (!first) out += ',';
            first = false;
            out += Json(name).dump(-1, ' ', false, Json::error_handler_t::strict);
            out += ':';
            append_with_big_integers(out, member);
        }
        out += '}';
    } else {
        out += value.dump(-1, ' ', false, Json::error_handler_t::strict);
    }
}

}  // namespace

std::string_view nesting_too_deep_text() {
    static const std::string text = "JSON nesting deeper than " +
                                    std::to_string(json_nesting_limit) + " levels is not accepted";
    return text;
}

ReadResult<Json> parse_json_text(std::string_view text) {
    bool overflowed_integer = false;
    auto value = parse_with(text, nullptr, overflowed_integer);
    if (value || !overflowed_integer) return value;
    // The parser holds integers of up to about 300 digits as doubles and refuses longer
    // ones; this rare text is read again with those integers carried through as strings.
    const RewrittenText rewritten = quote_long_integers(text);
    return parse_with(rewritten.text, &rewritten, overflowed_integer);
}

ReadResult<void> append_json_text(std::string& out, const Json& value) {
    try {
        if (contains_big_integer(value))
            append_with_big_integers(out, value);
        else
            out += value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception& error) {
        return JsonError{error.what()};
    }
    return {};
}

bool is_big_integer(const Json& value) {
    return value.is_binary() && value.get_binary().has_subtype() &&
           value.get_binary().subtype() == big_integer_subtype;
}

std::string_view big_integer_digits(const Json& value) {
    const auto& bytes = value.get_binary();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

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
