/*
 * Copies a dict's key/value pairs into owned references, holding the dict's critical section
 * across the size read and the whole PyDict_Next walk so that other threads cannot change it
 * midway.
 */
#include "convert/dict_items.hpp"

namespace korvel::control::python {

std::vector<std::pair<PyRef, PyRef>> dict_items(PyObject* dict) {
    std::vector<std::pair<PyRef, PyRef>> items;
    Py_BEGIN_CRITICAL_SECTION(dict);
    items.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value))
        items.emplace_back(PyRef::borrow(key), PyRef::borrow(value));
    Py_END_CRITICAL_SECTION();
    return items;
}

}  // namespace korvel::control::python
