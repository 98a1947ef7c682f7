/*
 * Converts Python argument values into the C++ kinds a command takes. Integers go through
 * __index__, so a float is refused with TypeError, and unsigned kinds are also range-checked
 * against the target width. Bools accept only real bools and NumPy bool scalars. Bytes accept
 * bytes, bytearray (read under its critical section) or any non-str sequence of ints in 0..255.
 * Type mismatches name both the value's type and the expected kind, and argument_error adds a note
 * naming the parameter.
 */
#include "convert/extract.hpp"

#include <format>
#include <limits>

namespace korvel::control::python {

namespace {

// Worked through for uint8: 300 converts to unsigned long long but exceeds 255 and fails with
// OverflowError. -1 fails earlier, because PyLong_AsUnsignedLongLong raises OverflowError for
// negative values.
template <class T>
PyResult<T> extract_unsigned(PyObject* value) {
    auto index = PyRef::steal(PyNumber_Index(value));
    if (!index) return PyError::fetch();
    const unsigned long long number = PyLong_AsUnsignedLongLong(index.get());
    // All ones is also a legal result (2**64-1), so only a pending exception marks failure.
    if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return PyError::fetch();
    if (number > std::numeric_limits<T>::max())
        return PyError::overflow_error("out of range integral type conversion attempted");
    return static_cast<T>(number);
}

// Recognizes NumPy's bool scalar by its type's module and name, without importing NumPy, and
// accepts either type name. A failure to read the module or name clears the error and counts as
// not a NumPy bool.
bool is_numpy_bool(PyObject* value) {
    auto module = PyRef::steal(PyType_GetModuleName(Py_TYPE(value)));
    auto name = PyRef::steal(PyType_GetName(Py_TYPE(value)));
    if (!module || !name) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_EqualToUTF8(module.get(), "numpy") == 1 &&
           (PyUnicode_EqualToUTF8(name.get(), "bool") == 1 ||
            PyUnicode_EqualToUTF8(name.get(), "bool_") == 1);
}

}  // namespace

PyError not_an_instance(PyObject* value, std::string_view expected) {
    // None gets its own wording instead of "'NoneType' object".
    if (value == Py_None)
        return PyError::type_error(std::format("'None' is not an instance of '{}'", expected));
    return PyError::type_error(
        std::format("'{}' object is not an instance of '{}'", type_name(value), expected));
}

PyError argument_error(PyError error, std::string_view name) {
    return std::move(error).with_note(std::format("while processing '{}'", name));
}

template <>
PyResult<std::string> extract<std::string>(PyObject* value) {
    if (!PyUnicode_Check(value)) return not_an_instance(value, "str");
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (text == nullptr) return PyError::fetch();
    return std::string(text, static_cast<std::size_t>(size));
}

template <>
PyResult<bool> extract<bool>(PyObject* value) {
    // Identity test, so ints such as 0 and 1 are refused rather than read as truth values.
    if (PyBool_Check(value)) return value == Py_True;
    if (is_numpy_bool(value)) {
        const int truth = PyObject_IsTrue(value);
        if (truth < 0) return PyError::fetch();
        return truth == 1;
    }
    return not_an_instance(value, "bool");
}

template <>
PyResult<std::uint8_t> extract<std::uint8_t>(PyObject* value) {
    return extract_unsigned<std::uint8_t>(value);
}

template <>
PyResult<std::uint16_t> extract<std::uint16_t>(PyObject* value) {
    return extract_unsigned<std::uint16_t>(value);
}

template <>
PyResult<std::uint32_t> extract<std::uint32_t>(PyObject* value) {
    return extract_unsigned<std::uint32_t>(value);
}

template <>
PyResult<std::uint64_t> extract<std::uint64_t>(PyObject* value) {
    return extract_unsigned<std::uint64_t>(value);
}

template <>
PyResult<std::int64_t> extract<std::int64_t>(PyObject* value) {
    auto index = PyRef::steal(PyNumber_Index(value));
    if (!index) return PyError::fetch();
    // Values outside the int64 range make PyLong_AsLongLong raise OverflowError, which is fetched
    // below.
    const long long number = PyLong_AsLongLong(index.get());
    if (number == -1 && PyErr_Occurred()) return PyError::fetch();
    return static_cast<std::int64_t>(number);
}

template <>
PyResult<Bytes> extract<Bytes>(PyObject* value) {
    if (PyBytes_Check(value)) {
        // An immutable bytes object is copied directly.
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value));
        return Bytes(data, data + PyBytes_GET_SIZE(value));
    }
    if (PyByteArray_Check(value)) {
        Bytes bytes;
        // A bytearray can be resized by another thread, so its size and data are read together
        // under its critical section.
        Py_BEGIN_CRITICAL_SECTION(value);
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(value));
        bytes.assign(data, data + PyByteArray_GET_SIZE(value));
        Py_END_CRITICAL_SECTION();
        return bytes;
    }
    // str is a sequence, but it is refused here so that text is never read as a list of code
    // points.
    if (PyUnicode_Check(value))
        return PyError::type_error("'str' object cannot be converted to bytes");
    if (!PySequence_Check(value)) return not_an_instance(value, "Sequence");
    const Py_ssize_t size = PySequence_Size(value);
    if (size < 0) return PyError::fetch();
    Bytes bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    // Each element goes through the uint8 conversion, so [1, 256] fails on its second element with
    // OverflowError, and the caller's note then names the parameter.
    for (Py_ssize_t i = 0; i < size; ++i) {
        auto item = PyRef::steal(PySequence_GetItem(value, i));
        if (!item) return PyError::fetch();
        auto byte = extract<std::uint8_t>(item.get());
        if (!byte) return std::move(byte).error();
        bytes.push_back(*byte);
    }
    return bytes;
}

template <>
PyResult<PyRef> extract<PyRef>(PyObject* value) {
    // Any object is accepted and kept as its own reference.
    return PyRef::borrow(value);
}

}  // namespace korvel::control::python
