#pragma once
// Reads records (reply frames, events, reply results) out of JSON values with the
// same acceptance rules and failure texts everywhere.
//
// A record is read from an object (members by exact name, in any order, unknown ones
// skipped) or from an array (member values in member order). Member types are strict.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/control/wire/protocol.hpp"

namespace korvel::control::record {

enum class Presence : std::uint8_t {
    // Missing from an object fails the record; an array needs its element.
    Required,
    // Missing from an object leaves it absent; an array still needs its element.
    Optional,
    // Missing from an object leaves its default; an array may leave it off the end.
    Defaulted,
};

struct FieldSpec {
    std::string_view name;
    Presence presence;
};

// Walks `value` as the record `record_name` with `fields` in member order and calls
// `read_field(index, member_value)` for every member present.
ReadResult<void> read_fields(
    const Json& value, std::string_view record_name, std::span<const FieldSpec> fields,
    const std::function<ReadResult<void>(std::size_t, const Json&)>& read_field);

template <class Record>
struct Field {
    std::string_view name;
    Presence presence;
    ReadResult<void> (*read)(const Json& value, Record& record);
};

// Reads a `Record`, starting from its value-initialised state, so members that are
// missing keep their default.
template <class Record, std::size_t N>
ReadResult<Record> read_record(const Json& value, std::string_view record_name,
                               const std::array<Field<Record>, N>& fields) {
    std::array<FieldSpec, N> specs;
    for (std::size_t index = 0; index < N; ++index)
        specs[index] = FieldSpec{fields[index].name, fields[index].presence};
    Record record{};
    auto read = read_fields(value, record_name, specs, [&](std::size_t index, const Json& member) {
        return fields[index].read(member, record);
    });
    if (!read) return read.error();
    return record;
}

// Moves a read member into place, or passes its failure on.
template <class Target, class Value>
ReadResult<void> store(Target& target, ReadResult<Value>&& value) {
    if (!value) return value.error();
    target = std::move(*value);
    return {};
}

// Member readers.
ReadResult<std::string> read_string(const Json& value);
// Null is absent.
ReadResult<std::optional<std::string>> read_optional_string(const Json& value);
ReadResult<std::uint32_t> read_u32(const Json& value);
// Every member value must be a string.
ReadResult<std::map<std::string, std::string>> read_string_map(const Json& value);

// An enumerated member: a string holding one of `names`, or an object whose single
// member is one of `names` with a null value. Gives the index into `names`.
ReadResult<std::size_t> read_variant(const Json& value, std::span<const std::string_view> names);

template <class Enum, std::size_t N>
ReadResult<Enum> read_enum(const Json& value, const std::array<std::string_view, N>& names) {
    auto index = read_variant(value, names);
    if (!index) return index.error();
    return static_cast<Enum>(*index);
}

// Null is absent; anything else must read as T.
template <class T>
ReadResult<std::optional<T>> read_optional(const Json& value,
                                           ReadResult<T> (*read)(const Json& value)) {
    if (value.is_null()) return std::optional<T>();
    auto read_value = read(value);
    if (!read_value) return read_value.error();
    return std::optional<T>(std::move(*read_value));
}

// An array whose every element reads as T; the first bad element fails the whole.
JsonError expected_sequence(const Json& value);
template <class T>
ReadResult<std::vector<T>> read_sequence(const Json& value,
                                         ReadResult<T> (*read)(const Json& value)) {
    if (!value.is_array()) return expected_sequence(value);
    std::vector<T> elements;
    elements.reserve(value.size());
    for (const Json& element : value) {
        auto read_element = read(element);
        if (!read_element) return read_element.error();
        elements.push_back(std::move(*read_element));
    }
    return elements;
}

// Failure texts.
// "integer `5`", "string \"x\"", "null", "map": how a value is named in a failure.
std::string describe_unexpected(const Json& value);
JsonError invalid_type(const Json& value, std::string_view expected);
JsonError invalid_value(const Json& value, std::string_view expected);
JsonError invalid_length(std::size_t length, std::string_view expected);
JsonError missing_field(std::string_view name);
JsonError duplicate_field(std::string_view name);
JsonError unknown_variant(std::string_view name, std::span<const std::string_view> expected);

}  // namespace korvel::control::record
