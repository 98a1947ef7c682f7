/*
 * Converts between Json values and Python objects in both directions. value_to_python walks a Json
 * value recursively, turning arrays into lists and objects into dicts, and refuses containers
 * nested at json_nesting_limit. python_to_value uses ValueEncoder to accept what json.dumps with
 * default options would write and the reader would take back. reply_to_python connects a command
 * reply to Python: a client failure becomes a ControlError, and a successful value is converted
 * only while the interpreter can still be attached.
 */
#include "convert/json_conversion.hpp"

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/lifecycle.hpp"
#include "convert/control_error.hpp"
#include "convert/dict_items.hpp"

namespace korvel::control::python {

namespace {

// A null result means the C API call failed and left an exception set.
PyResult<PyRef> steal_or_fetch(PyObject* object) {
    if (object == nullptr) return PyError::fetch();
    return PyRef::steal(object);
}

// Text the module made itself may be other than UTF-8; it fails as the JSON writer would
// have failed on it.
PyResult<PyRef> text_to_python(const std::string& text) {
    PyObject* object =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    // If strict decoding fails, the JSON library is asked to serialize the same text with strict
    // handling. Its error message then replaces Python's decode error, so the failure reads like
    // the JSON writer's own. If the library accepts the text, the decode error is returned.
    if (object != nullptr) return PyRef::steal(object);
    PyError decode_error = PyError::fetch();
    try {
        (void)Json(text).dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception& fault) {
        return PyError::value_error(fault.what());
    }
    return decode_error;
}

PyResult<PyRef> to_python(const Json& value, std::size_t depth);

PyResult<PyRef> array_to_python(const Json::array_t& elements, std::size_t depth) {
    // The list is created at full length, and each slot is filled by PyList_SET_ITEM, which takes
    // over the element's reference through release(). On a failed element, the list is dropped
    // with its later slots still empty.
    auto list = steal_or_fetch(PyList_New(static_cast<Py_ssize_t>(elements.size())));
    if (!list) return list;
    for (std::size_t index = 0; index < elements.size(); ++index) {
        auto element = to_python(elements[index], depth + 1);
        if (!element) return element;
        PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(index), std::move(*element).release());
    }
    return list;
}

PyResult<PyRef> object_to_python(const Json::object_t& members, std::size_t depth) {
    auto dict = steal_or_fetch(PyDict_New());
    if (!dict) return dict;
    // Keys pass through the same strict UTF-8 check as string values; members are visited in the
    // object's own order.
    for (const auto& [name, member] : members) {
        auto key = text_to_python(name);
        if (!key) return key;
        auto item = to_python(member, depth + 1);
        if (!item) return item;
        if (PyDict_SetItem(dict->get(), key->get(), item->get()) < 0) return PyError::fetch();
    }
    return dict;
}

PyResult<PyRef> to_python(const Json& value, std::size_t depth) {
    switch (value.type()) {
        case Json::value_t::null:
            return PyRef::none();
        case Json::value_t::boolean:
            return PyRef::borrow(value.get<bool>() ? Py_True : Py_False);
        case Json::value_t::number_integer:
            return steal_or_fetch(PyLong_FromLongLong(value.get<std::int64_t>()));
        case Json::value_t::number_unsigned:
            return steal_or_fetch(PyLong_FromUnsignedLongLong(value.get<std::uint64_t>()));
        case Json::value_t::number_float:
            return steal_or_fetch(PyFloat_FromDouble(value.get<double>()));
        case Json::value_t::string:
            return text_to_python(value.get_ref<const std::string&>());
        case Json::value_t::array:
        case Json::value_t::object:
            // depth counts the enclosing containers; only containers are limited, not scalars.
            // With a limit of 2, [[1]] converts, but in [[[1]]] the innermost array is at depth 2
            // and is refused.
            if (depth >= json_nesting_limit)
                return PyError::value_error(std::string(nesting_too_deep_text()));
            if (value.is_array())
                return array_to_python(value.get_ref<const Json::array_t&>(), depth);
            return object_to_python(value.get_ref<const Json::object_t&>(), depth);
        case Json::value_t::binary:
            // Binary values that is_big_integer recognizes hold decimal digits, which become an
            // arbitrary-size Python int; any other binary is refused.
            if (is_big_integer(value)) {
                const std::string digits(big_integer_digits(value));
                return steal_or_fetch(PyLong_FromString(digits.c_str(), nullptr, 10));
            }
            return PyError::value_error("a byte array has no JSON form");
        case Json::value_t::discarded:
            // Falls out of the switch to the error below.
            break;
    }
    return PyError::value_error("a discarded value has no JSON form");
}

// Python objects to JSON values, accepting and refusing exactly what json.dumps with its
// defaults followed by reading its text back accepted and refused. Errors json.dumps
// raised come first, with its notes naming the enclosing items; a text the reader would
// have refused (a non-finite float, a lone surrogate) fails only after the whole walk.
// Containers are read from snapshots, so another thread's changes cannot tear the walk.
class ValueEncoder {
  public:
    // None, True and False are matched by identity before the int check, because bool is an int
    // subclass and must not encode as 1 or 0. The str, int, float, list, tuple and dict checks
    // also accept subclasses. Any other object gets json.dumps's TypeError.
    PyResult<Json> encode(PyObject* object, std::size_t depth) {
        if (object == Py_None) return Json(nullptr);
        if (object == Py_True) return Json(true);
        if (object == Py_False) return Json(false);
        if (PyUnicode_Check(object)) return Json(text_of(object));
        if (PyLong_Check(object)) return integer_of(object);
        if (PyFloat_Check(object)) return float_of(object);
        if (PyList_Check(object) || PyTuple_Check(object)) return encode_sequence(object, depth);
        if (PyDict_Check(object)) return encode_dict(object, depth);
        return not_serializable(object);
    }

    // Meant to be called after encode succeeds; python_to_value turns a recorded refusal into its
    // result.
    std::optional<PyError> take_reader_error() { return std::move(reader_error_); }

  private:
    // json.dumps writes this text, which the reader refuses; the walk goes on, since a
    // later item may still make json.dumps fail first.
    void refuse_later(PyError error) {
        // Only the first refusal is kept, matching the reader, which stops at the first bad text.
        if (!reader_error_) reader_error_ = std::move(error);
    }

    // A str with a lone surrogate has no UTF-8 form. Its error text is recorded as a later
    // ValueError, and the empty string returned here is discarded once python_to_value returns
    // that error.
    std::string text_of(PyObject* text) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text, &size);
        if (data != nullptr) return std::string(data, static_cast<std::size_t>(size));
        PyError encode_error = PyError::fetch();
        PyRef exception = std::move(encode_error).into_exception();
        refuse_later(PyError::value_error(display_text_of(exception.get())));
        return {};
    }

    static std::string display_text_of(PyObject* object) {
        auto text = PyRef::steal(PyObject_Str(object));
        if (!text) {
            PyErr_Clear();
            return "text with no UTF-8 form";
        }
        return display_text(text.get());
    }

    PyResult<Json> integer_of(PyObject* number) {
        // Values that fit int64 are stored as unsigned when non-negative and as signed when
        // negative, so 5 is unsigned 5 and -5 is signed -5. Above int64's maximum, unsigned 64-bit
        // is tried: 2**63 fits, but 2**64 fails, so the error is cleared and the repr path
        // follows. Below int64's minimum, the value goes straight to the repr path.
        int overflow = 0;
        const long long signed_value = PyLong_AsLongLongAndOverflow(number, &overflow);
        if (overflow == 0) {
            if (signed_value == -1 && PyErr_Occurred()) return PyError::fetch();
            if (signed_value >= 0) return Json(static_cast<std::uint64_t>(signed_value));
            return Json(static_cast<std::int64_t>(signed_value));
        }
        if (overflow > 0) {
            const unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(number);
            if (!(unsigned_value == static_cast<unsigned long long>(-1) && PyErr_Occurred()))
                return Json(static_cast<std::uint64_t>(unsigned_value));
            PyErr_Clear();
        }
        // int's own repr, as json.dumps writes any int, subclasses included.
        auto digits = steal_or_fetch(PyLong_Type.tp_repr(number));
        if (!digits) return std::move(digits).error();
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(digits->get(), &size);
        if (data == nullptr) return PyError::fetch();
        return integer_from_digits(std::string_view(data, static_cast<std::size_t>(size)));
    }

    Json float_of(PyObject* number) {
        const double value = PyFloat_AS_DOUBLE(number);
        // json.dumps writes these as NaN or Infinity, which the reader refuses. The refusal is
        // recorded, and null is stored so that the walk goes on.
        if (!std::isfinite(value)) {
            refuse_later(PyError::value_error(
                std::string("Out of range float values are not JSON compliant: ") +
                (std::isnan(value) ? "nan"
                 : value > 0       ? "inf"
                                   : "-inf")));
            return Json(nullptr);
        }
        return Json(value);
    }

    PyResult<Json> encode_sequence(PyObject* sequence, std::size_t depth) {
        // Depth is checked before the copy, so an over-deep sequence is refused without being
        // read.
        if (depth >= json_nesting_limit) return too_deep();
        // list() of a list copies it under its lock; of a subclass, it iterates it as
        // json.dumps does. An exact tuple cannot change.
        PyRef items = PyTuple_CheckExact(sequence) ? PyRef::borrow(sequence)
                                                   : PyRef::steal(PySequence_List(sequence));
        if (!items) return PyError::fetch();
        const bool is_tuple = PyTuple_CheckExact(items.get());
        const Py_ssize_t size =
            is_tuple ? PyTuple_GET_SIZE(items.get()) : PyList_GET_SIZE(items.get());
        Json array = Json::array();
        // Empty sequences return before the cycle check; only containers with items are pushed
        // onto path_. An error anywhere ends the whole walk, so path_ is popped only on success.
        if (size == 0) return array;
        if (on_path(sequence)) return circular_reference();
        path_.push_back(sequence);
        array.get_ref<Json::array_t&>().reserve(static_cast<std::size_t>(size));
        for (Py_ssize_t index = 0; index < size; ++index) {
            PyObject* item = is_tuple ? PyTuple_GET_ITEM(items.get(), index)
                                      : PyList_GET_ITEM(items.get(), index);
            auto element = encode(item, depth + 1);
            if (!element) {
                // Once too_deep_ is set, the error rises to the top unchanged, without item notes
                // from any enclosing container.
                if (too_deep_) return std::move(element).error();
                return with_item_note(
                    std::move(element).error(),
                    PyUnicode_FromFormat("when serializing %T item %zd", sequence, index));
            }
            array.push_back(std::move(*element));
        }
        path_.pop_back();
        return array;
    }

    PyResult<Json> encode_dict(PyObject* dict, std::size_t depth) {
        if (depth >= json_nesting_limit) return too_deep();
        Json object = Json::object();
        // Empty dicts, including subclasses, return at once without calling items().
        if (PyDict_Size(dict) == 0) return object;
        if (on_path(dict)) return circular_reference();
        std::vector<std::pair<PyRef, PyRef>> items;
        if (PyDict_CheckExact(dict)) {
            // An exact dict is read from a consistent snapshot, and its keys are encoded in that
            // snapshot's order.
            items = dict_items(dict);
        } else {
            // A subclass is read through its items(), as json.dumps reads it.
            auto pairs = steal_or_fetch(PyMapping_Items(dict));
            if (!pairs) return std::move(pairs).error();
            for (Py_ssize_t index = 0; index < PyList_GET_SIZE(pairs->get()); ++index) {
                PyObject* pair = PyList_GET_ITEM(pairs->get(), index);
                if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2)
                    return PyError::value_error("items must return 2-tuples");
                items.emplace_back(PyRef::borrow(PyTuple_GET_ITEM(pair, 0)),
                                   PyRef::borrow(PyTuple_GET_ITEM(pair, 1)));
            }
        }
        path_.push_back(dict);
        for (const auto& [key, value] : items) {
            auto name = key_of(key.get());
            // A key of an unsupported type ends the walk with TypeError and gets no item note.
            if (!name) return std::move(name).error();
            auto member = encode(value.get(), depth + 1);
            if (!member) {
                if (too_deep_) return std::move(member).error();
                return with_item_note(
                    std::move(member).error(),
                    PyUnicode_FromFormat("when serializing %T item %R", dict, key.get()));
            }
            // Of two keys that end up with the same name, the later one wins.
            object[std::move(*name)] = std::move(*member);
        }
        path_.pop_back();
        return object;
    }

    PyResult<std::string> key_of(PyObject* key) {
        // Follows json.dumps's key coercion. Floats become NaN, Infinity, -Infinity or float's
        // repr (1.5 gives "1.5"). True, False and None become "true", "false" and "null". Ints use
        // int's repr (10 gives "10"). Floats and the singletons are tested before ints, because
        // bool is an int subclass.
        if (PyUnicode_Check(key)) return text_of(key);
        if (PyFloat_Check(key)) {
            const double value = PyFloat_AS_DOUBLE(key);
            if (std::isnan(value)) return std::string("NaN");
            if (std::isinf(value)) return std::string(value > 0 ? "Infinity" : "-Infinity");
            // float's and int's own repr slots are used, so a subclass's __repr__ does not change
            // the key.
            return repr_text(PyFloat_Type.tp_repr(key));
        }
        if (key == Py_True) return std::string("true");
        if (key == Py_False) return std::string("false");
        if (key == Py_None) return std::string("null");
        if (PyLong_Check(key)) return repr_text(PyLong_Type.tp_repr(key));
        PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s",
                     Py_TYPE(key)->tp_name);
        return PyError::fetch();
    }

    static PyResult<std::string> repr_text(PyObject* repr) {
        auto text = steal_or_fetch(repr);
        if (!text) return std::move(text).error();
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text->get(), &size);
        if (data == nullptr) return PyError::fetch();
        return std::string(data, static_cast<std::size_t>(size));
    }

    bool on_path(PyObject* object) const {
        // Compares by identity: two equal but distinct containers are not a cycle. The scan is
        // linear in the current nesting depth.
        for (PyObject* container : path_) {
            if (container == object) return true;
        }
        return false;
    }

    // The reader's refusal, which json.dumps never made: it carries no notes.
    PyError too_deep() {
        // Marks the walk so that enclosing containers pass this error through without adding item
        // notes.
        too_deep_ = true;
        return PyError::value_error(std::string(nesting_too_deep_text()));
    }

    static PyError circular_reference() {
        return PyError::value_error("Circular reference detected");
    }

    // What json.dumps's default raises for any other object.
    static PyError not_serializable(PyObject* object) {
        // Reads the class and its name through attribute lookup, so an object that overrides
        // __class__ is reported under that name.
        auto type = PyRef::steal(PyObject_GetAttrString(object, "__class__"));
        if (!type) return PyError::fetch();
        auto name = PyRef::steal(PyObject_GetAttrString(type.get(), "__name__"));
        if (!name) return PyError::fetch();
        PyErr_Format(PyExc_TypeError, "Object of type %S is not JSON serializable", name.get());
        return PyError::fetch();
    }

    static PyError with_item_note(PyError error, PyObject* note) {
        // `note` is a new reference from PyUnicode_FromFormat, or null on failure, in which case
        // the error goes on without a note. %T gives the container's type name and %R the key's
        // repr, as in "when serializing dict item 'a'".
        auto text = PyRef::steal(note);
        if (!text) {
            PyErr_Clear();
            return error;
        }
        return std::move(error).with_note(display_text(text.get()));
    }

    // Borrowed pointers to the containers being encoded, outermost first; each one is kept alive
    // by its parent's snapshot or by the caller.
    std::vector<PyObject*> path_;
    std::optional<PyError> reader_error_;
    bool too_deep_ = false;
};

}  // namespace

PyResult<PyRef> value_to_python(const Json& value) {
    // The walk starts at depth 0, so the outermost container counts toward the nesting limit.
    return to_python(value, 0);
}

PyResult<Json> python_to_value(PyObject* object) {
    // A null pointer and None both encode to JSON null.
    if (object == nullptr || object == Py_None) return Json(nullptr);
    ValueEncoder encoder;
    auto value = encoder.encode(object, 0);
    if (!value) return value;
    // An error from the walk itself takes precedence; a recorded reader refusal counts only when
    // the walk succeeded.
    if (auto refused = encoder.take_reader_error()) return std::move(*refused);
    return value;
}

PyResult<PyRef> reply_to_python(Result<Json> reply) {
    // A client failure converts without needing the interpreter here. A successful value needs it,
    // and if it has gone away, interpreter_gone_error is returned instead.
    if (!reply) return to_control_error(std::move(reply).error());
    auto converted = attach_if_running([&] { return value_to_python(*reply); });
    if (!converted) return interpreter_gone_error();
    return std::move(*converted);
}

}  // namespace korvel::control::python
