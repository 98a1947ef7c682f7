#pragma once
// JSON values to Python objects and back, directly, with the results json.loads of the
// value's text and json.dumps read back by the JSON reader would give.

#include <Python.h>

#include <string_view>

#include "capi/py_error.hpp"
#include "capi/py_ref.hpp"
#include "korvel/control/error.hpp"
#include "korvel/control/wire/protocol.hpp"

namespace korvel::control::python {

// The calling thread must be attached. Objects come back with their keys sorted; big
// integers come back exact. Nesting deeper than the limit is refused with ValueError.
PyResult<PyRef> value_to_python(const Json& value);

// What value_to_python gives for the value parse_json_text reads from `text`, made from the
// text in one pass. A text the reader refuses is refused with ValueError, with its text.
PyResult<PyRef> json_text_to_python(std::string_view text);

// Null or None gives JSON null. Raises what json.dumps raises (TypeError for an object
// with no JSON form, ValueError for a circular reference, with its notes); non-finite
// floats, lone surrogates and nesting deeper than the limit are refused with ValueError.
// Integers outside the 64-bit ranges are kept exact.
PyResult<Json> python_to_value(PyObject* object);

// What an asynchronous body resolves to for a reply's result: the result as a Python
// object, converted under the lifecycle guard, or the refusal as a ControlError. Callable
// on any thread.
PyResult<PyRef> reply_to_python(Result<Json> reply);

}  // namespace korvel::control::python
