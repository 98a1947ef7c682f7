// A JSON text straight to Python objects, in one pass over the parser's events, with no JSON
// value built on the way.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/json_conversion.hpp"

namespace korvel::control::python {

namespace {

// Makes the objects value_to_python makes of the value parse_json_text reads: the same
// nesting bound and refusals, exact integers, and each dict's keys in the order of the
// reader's objects (sorted by name, a repeated name keeping its last value).
class ObjectBuilder {
  public:
    using string_t = Json::string_t;
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using binary_t = Json::binary_t;

    // quoted_integers_ is built from the rewritten text. Each string value and each key the parser
    // reports takes its next entry, so the builder has to see them in text order, which is the
    // order sax_parse reports them in.
    explicit ObjectBuilder(const RewrittenText* rewritten) : quoted_integers_(rewritten) {}

    bool null() { return place(PyRef::none()); }
    bool boolean(bool value) { return place(PyRef::borrow(value ? Py_True : Py_False)); }
    bool number_integer(number_integer_t value) {
        return place(PyRef::steal(PyLong_FromLongLong(value)));
    }
    bool number_unsigned(number_unsigned_t value) {
        return place(PyRef::steal(PyLong_FromUnsignedLongLong(value)));
    }
    bool number_float(number_float_t value, const string_t& text) {
        // A number the parser read as a float, but whose literal is integer-shaped, is rebuilt
        // from its digits with PyLong_FromString. It stays exact instead of being rounded through
        // the double.
        if (is_integer_literal(text)) return place(integer_of(text));
        return place(PyRef::steal(PyFloat_FromDouble(value)));
    }
    bool string(string_t& value) {
        // When quoted_integers_ gives digits for this string, it becomes an int of those digits,
        // not a str.
        if (auto digits = quoted_integers_.next_string()) return place(integer_of(*digits));
        return place(text_of(value));
    }
    // A parsed text gives none.
    bool binary(binary_t&) { return false; }

    bool start_object(std::size_t) { return open(false); }
    bool key(string_t& name) {
        // The key's entry from quoted_integers_ is taken and dropped, so the string values after
        // it line up with theirs. The item starts with no value, and the next place() fills it.
        quoted_integers_.next_string();
        items_.push_back({std::move(name), PyRef()});
        return true;
    }
    bool end_object() { return place(close_object()); }
    bool start_array(std::size_t) { return open(true); }
    bool end_array() { return place(close_array()); }

    bool parse_error(std::size_t, const std::string& token,
                     const nlohmann::detail::exception& error) {
        // Returning false stops sax_parse, so only this one refusal is recorded. The overflow flag
        // is set only when the id is number_overflow_error and the token is an integer literal.
        refusal_ = error.what();
        overflowed_integer_ = error.id == number_overflow_error && is_integer_literal(token);
        return false;
    }

    bool overflowed_integer() const { return overflowed_integer_; }

    PyResult<PyRef> take_result(bool parsed) && {
        // An exception already fetched from a failed CPython call takes precedence over the
        // parser's message. With neither, the text falls back to "parse error".
        if (parsed) return std::move(result_);
        if (python_error_) return std::move(*python_error_);
        return PyError::value_error(std::move(refusal_).value_or("parse error"));
    }

  private:
    // One member of an open object, or one element of an open array (with no name).
    struct Item {
        std::string name;
        PyRef value;
    };

    struct Open {
        bool is_array;
        std::size_t first_item;
    };

    static PyRef integer_of(std::string_view digits) {
        const std::string terminated(digits);
        return PyRef::steal(PyLong_FromString(terminated.c_str(), nullptr, 10));
    }

    static PyRef text_of(const std::string& text) {
        return PyRef::steal(
            PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
    }

    bool failed() {
        python_error_ = PyError::fetch();
        return false;
    }

    bool place(PyRef value) {
        // A null value means a CPython call failed. Its exception is fetched, and returning false
        // stops the parse.
        if (!value) return failed();
        if (open_.empty()) {
            result_ = std::move(value);
        } else if (open_.back().is_array) {
            items_.push_back({std::string(), std::move(value)});
        } else {
            // In an object, key() has already pushed an item with an empty value, and this fills
            // it, so a key and its value always come in that order.
            items_.back().value = std::move(value);
        }
        return true;
    }

    bool open(bool is_array) {
        // Refuses the container that would push the open count past json_nesting_limit. With a
        // limit of 128, the 129th nested start is refused before anything is pushed.
        if (open_.size() == json_nesting_limit) {
            refusal_ = std::string(nesting_too_deep_text());
            return false;
        }
        // first_item marks where this container's own items will begin in the shared items_
        // vector.
        open_.push_back({is_array, items_.size()});
        return true;
    }

    PyRef close_array() {
        // Inner containers have already been closed and erased, so the range from first to the end
        // holds only this array's elements.
        const auto first = items_.begin() + static_cast<std::ptrdiff_t>(open_.back().first_item);
        open_.pop_back();
        auto list = PyRef::steal(PyList_New(items_.end() - first));
        if (list) {
            Py_ssize_t index = 0;
            // PyList_SET_ITEM steals each reference, so release() hands it over. If PyList_New
            // failed, the items stay owned and are dropped by the erase below.
            for (auto item = first; item != items_.end(); ++item)
                PyList_SET_ITEM(list.get(), index++, std::move(item->value).release());
        }
        items_.erase(first, items_.end());
        return list;
    }

    PyRef close_object() {
        const auto first = items_.begin() + static_cast<std::ptrdiff_t>(open_.back().first_item);
        open_.pop_back();
        // Stable, so that of a repeated name the last value is set last.
        auto by_name = [](const Item& a, const Item& b) { return a.name < b.name; };
        // is_sorted skips the sort for objects that already arrive in name order.
        if (!std::is_sorted(first, items_.end(), by_name))
            std::stable_sort(first, items_.end(), by_name);
        auto dict = PyRef::steal(PyDict_New());
        // Setting keys in sorted order makes {"b":1,"a":2,"a":3} become a:2, a:3, b:1, giving
        // {"a": 3, "b": 1}. Any failure empties dict and ends the loop, and place() then fetches
        // the exception.
        for (auto item = first; dict && item != items_.end(); ++item) {
            auto name = text_of(item->name);
            if (!name || PyDict_SetItem(dict.get(), name.get(), item->value.get()) < 0)
                dict = PyRef();
        }
        items_.erase(first, items_.end());
        return dict;
    }

    QuotedIntegers quoted_integers_;
    // The containers now open, innermost last.
    std::vector<Open> open_;
    // The items of every open container in one flat vector; each Open records where its own items
    // start.
    std::vector<Item> items_;
    PyRef result_;
    std::optional<std::string> refusal_;
    std::optional<PyError> python_error_;
    bool overflowed_integer_ = false;
};

PyResult<PyRef> build(std::string_view text, const RewrittenText* rewritten,
                      bool& overflowed_integer) {
    ObjectBuilder builder(rewritten);
    bool parsed = false;
    try {
        // sax_parse returns false as soon as any handler does. A Json::exception escaping it
        // becomes ValueError.
        parsed = Json::sax_parse(text.data(), text.data() + text.size(), &builder);
    } catch (const Json::exception& error) {
        return PyError::value_error(error.what());
    }
    // Read before take_result, which consumes the builder.
    overflowed_integer = builder.overflowed_integer();
    return std::move(builder).take_result(parsed);
}

}  // namespace

PyResult<PyRef> json_text_to_python(std::string_view text) {
    return read_keeping_long_integers(text, build);
}

}  // namespace korvel::control::python
