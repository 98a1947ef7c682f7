/*
 * Turns one call event into a Python dict with a `kind` entry (the kind's name as text) and a
 * `payload` entry (the event's JSON text converted to Python objects). Both keys are interned
 * once. Names of named kinds are cached per kind in a fixed array, while any other kind gets a new
 * string each time. The public entry checks the shutdown flag before any Python object is made.
 */
#include "convert/event_dict.hpp"

#include <array>
#include <cstddef>
#include <string_view>

#include "bridge/lifecycle.hpp"
#include "capi/object_cell.hpp"
#include "convert/json_conversion.hpp"

namespace korvel::control::python {

namespace {

ObjectCell kind_key;
ObjectCell payload_key;
// The names of the named kinds, made once each: nearly every event is of one of them.
std::array<ObjectCell, EventKind::named_count> named_kind_names;

// For a named kind, the kind's value indexes the cache, and at() throws if that value is not below
// named_count. Cached strings are shared by every event of that kind; unnamed kinds build a new
// string on every call.
PyResult<PyRef> kind_name_of(const EventKind& kind) {
    const std::string_view name = kind.name();
    auto make = [name]() -> PyResult<PyRef> {
        auto text = PyRef::steal(
            PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
        if (!text) return PyError::fetch();
        return text;
    };
    const auto named = kind.named_kind();
    if (!named) return make();
    auto cached = named_kind_names.at(static_cast<std::size_t>(*named)).get_or_init(make);
    if (!cached) return std::move(cached).error();
    return PyRef::borrow(*cached);
}

// Steps run in order and stop at the first failure, and the partly built dict is released with its
// PyRef. A payload that fails conversion fails the whole event, even though `kind` was already
// set.
PyResult<PyRef> make_event_dict(const EventKind& kind, std::string_view payload) {
    auto dict = PyRef::steal(PyDict_New());
    if (!dict) return PyError::fetch();
    auto kind_name = kind_name_of(kind);
    if (!kind_name) return std::move(kind_name).error();
    auto kind_member = interned_name(kind_key, "kind");
    if (!kind_member) return std::move(kind_member).error();
    if (PyDict_SetItem(dict.get(), *kind_member, kind_name->get()) < 0) return PyError::fetch();
    auto converted = json_text_to_python(payload);
    if (!converted) return std::move(converted).error();
    auto payload_member = interned_name(payload_key, "payload");
    if (!payload_member) return std::move(payload_member).error();
    if (PyDict_SetItem(dict.get(), *payload_member, converted->get()) < 0) return PyError::fetch();
    return dict;
}

}  // namespace

std::optional<PyResult<PyRef>> event_to_dict(const EventKind& kind, std::string_view payload) {
    // Checked once, before anything is built; a conversion that passes this check runs to its end.
    if (INTERPRETER_GOING_AWAY.load(std::memory_order_relaxed)) return std::nullopt;
    return make_event_dict(kind, payload);
}

}  // namespace korvel::control::python
