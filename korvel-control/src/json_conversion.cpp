/*
 * Converts JSON values and Python objects through JSON text and the interpreter's json module. A
 * value is dumped and given to json.loads. An object is given to json.dumps, and the text is
 * parsed back. Before that parse, a scan of the text refuses nesting past 128 levels, so deep
 * input never reaches the parser. reply_to_python joins the conversion to the lifecycle guard for
 * replies.
 */
#include "json_conversion.hpp"

#include <cstddef>
#include <format>
#include <string>
#include <string_view>

#include "control_error.hpp"
#include "lifecycle.hpp"

namespace korvel::control::python {

namespace {

constexpr std::size_t nesting_limit = 128;

// Counts open brackets outside strings, and a backslash skips the character after it, so an
// escaped quote does not end a string. For example, 129 '[' in a row return true at the 129th. A
// closer at depth 0 is ignored.
bool nests_deeper_than_limit(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > nesting_limit) return true;
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        }
    }
    return false;
}

}  // namespace

PyResult<PyRef> value_to_python(const Json& value) {
    std::string text;
    text.reserve(128);
    try {
        // dump throws on a string that is not valid UTF-8, and that becomes ValueError.
        text = value.dump();
    } catch (const Json::exception& fault) {
        return PyError::value_error(fault.what());
    }
    // json.loads is looked up anew on every call, so whatever the json module holds at that moment
    // is used.
    auto loads = PyRef::steal(PyImport_ImportModuleAttrString("json", "loads"));
    if (!loads) return PyError::fetch();
    auto python_text = PyRef::steal(
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!python_text) return PyError::fetch();
    auto object = PyRef::steal(PyObject_CallOneArg(loads.get(), python_text.get()));
    if (!object) return PyError::fetch();
    return object;
}

PyResult<Json> python_to_value(PyObject* object) {
    if (object == nullptr || object == Py_None) return Json(nullptr);
    auto dumps = PyRef::steal(PyImport_ImportModuleAttrString("json", "dumps"));
    if (!dumps) return PyError::fetch();
    auto python_text = PyRef::steal(PyObject_CallOneArg(dumps.get(), object));
    if (!python_text) return PyError::fetch();
    // Only a str result of json.dumps is read as JSON text.
    if (!PyUnicode_Check(python_text.get()))
        return PyError::type_error(
            std::format("json.dumps returned '{}', not 'str'", type_name(python_text.get())));
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(python_text.get(), &size);
    if (data == nullptr) return PyError::fetch();
    const std::string_view text(data, static_cast<std::size_t>(size));
    if (nests_deeper_than_limit(text))
        return PyError::value_error(
            std::format("JSON nesting deeper than {} levels is not accepted", nesting_limit));
    try {
        return Json::parse(text);
    } catch (const Json::exception& fault) {
        return PyError::value_error(fault.what());
    }
}

PyResult<PyRef> reply_to_python(Result<Json> reply) {
    if (!reply) return to_control_error(std::move(reply).error());
    auto converted = attach_if_running([&] { return value_to_python(*reply); });
    // An empty optional from attach_if_running is reported as the interpreter having gone away.
    if (!converted) return interpreter_gone_error();
    return std::move(*converted);
}

}  // namespace korvel::control::python
