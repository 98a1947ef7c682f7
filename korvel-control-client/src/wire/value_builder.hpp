/*
 * Receives the JSON parser's callbacks and assembles the value they describe. It bounds how deeply
 * containers nest, notes the first repeated object key and gives integer literals exact values.
 * Scalars go through place(), which writes at the root, at the end of the innermost open array, or
 * into the object member that the last key opened. Start events push the new container onto a
 * stack of open containers and end events pop it. After parsing, the caller moves out the value,
 * or the error along with whether it was an integer overflow.
 */
#pragma once
// Builds a JSON value from the parser's events: the one builder behind every parsed text.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/control/wire/json.hpp"

namespace korvel::control::wire_detail {

// The value types the parser's event interface names.
struct JsonSaxTypes {
    using string_t = Json::string_t;
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using binary_t = Json::binary_t;
};

// Builds the value from the parser's events, as nlohmann's own builder does, with the
// nesting bound, the repeated-name note and exact integers on top.
class ValueBuilder : public JsonSaxTypes {
  public:
    // `nesting_limit` counts the containers opened from this value down.
    explicit ValueBuilder(const RewrittenText* rewritten,
                          std::size_t nesting_limit = json_nesting_limit)
        : quoted_integers_(rewritten), nesting_limit_(nesting_limit) {}

    bool null() { return place(Json(nullptr)) != nullptr; }
    bool boolean(bool value) { return place(Json(value)) != nullptr; }
    bool number_integer(number_integer_t value) { return place(Json(value)) != nullptr; }
    bool number_unsigned(number_unsigned_t value) { return place(Json(value)) != nullptr; }
    // A float whose text is an integer literal, such as one beyond 64 bits, is rebuilt from its
    // digits so that it stays exact.
    bool number_float(number_float_t value, const string_t& text) {
        if (is_integer_literal(text)) return place(integer_from_digits(text)) != nullptr;
        return place(Json(value)) != nullptr;
    }
    // A string for which the quoted-integer cursor yields digits becomes an exact integer instead
    // of a string.
    bool string(string_t& value) {
        if (auto digits = quoted_integers_.next_string())
            return place(integer_from_digits(*digits)) != nullptr;
        return place(Json(std::move(value))) != nullptr;
    }
    bool binary(binary_t& value) { return place(Json::binary(std::move(value))) != nullptr; }

    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool key(string_t& name) {
        // Keys are strings in the text too, so the cursor is stepped past each one to stay in line
        // with string(). Its result is dropped.
        quoted_integers_.next_string();
        auto& members = *open_.back()->get_ptr<Json::object_t*>();
        auto [member, inserted] = members.try_emplace(std::move(name));
        // On a repeat, the first member's slot is kept and the later value overwrites it. Only the
        // first repeated name is noted.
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

    // Returning false stops the parse. The overflow flag is set only when the number was too large
    // and the token is an integer literal.
    bool parse_error(std::size_t, const std::string& token,
                     const nlohmann::detail::exception& error) {
        error_ = JsonError{error.what()};
        overflowed_integer_ = error.id == number_overflow_error && is_integer_literal(token);
        return false;
    }

    Json take_value() && { return std::move(value_); }
    // Falls back to a generic text when no error was recorded.
    JsonError take_error() && { return std::move(error_).value_or(JsonError{"parse error"}); }
    bool overflowed_integer() const { return overflowed_integer_; }

  private:
    // Pointers kept in open_ stay valid because a child container is closed before its parent
    // array receives another element.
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
        // With a limit of 2, [[1]] parses but [[[1]]] fails on the third opening bracket.
        if (open_.size() == nesting_limit_) {
            error_ = JsonError{std::string(nesting_too_deep_text())};
            return false;
        }
        open_.push_back(place(Json(type)));
        return true;
    }

    QuotedIntegers quoted_integers_;
    std::size_t nesting_limit_;
    Json value_;
    std::vector<Json*> open_;
    Json* member_ = nullptr;
    std::optional<JsonError> error_;
    bool overflowed_integer_ = false;
};

}  // namespace korvel::control::wire_detail
