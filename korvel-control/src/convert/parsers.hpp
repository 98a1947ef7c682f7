#pragma once
// Loosely typed Python arguments to the protocol client's argument records. Each parser
// returns the record or the Python exception its caller raises before anything is sent.

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "capi/py_error.hpp"
#include "korvel/control/verbs/dial.hpp"
#include "korvel/control/verbs/header_list.hpp"
#include "korvel/control/verbs/originate.hpp"

namespace korvel::control::python {

// `context` names the caller in the message: "originate" or "dial".
PyResult<std::optional<Privacy>> parse_privacy(std::string_view context,
                                               const std::optional<std::string>& privacy);

// A direct lookup in the dict's own storage: None or a missing key give nothing.
PyResult<std::optional<std::string>> get_optional_str_item(PyObject* dict, std::string_view key);

PyResult<OriginateMedia> parse_media_plan(bool media, std::optional<std::string> profile,
                                          std::optional<std::string> ws_uri,
                                          std::optional<std::string> sdp,
                                          std::optional<std::string> body,
                                          std::optional<std::string> content_type);

// A dict of str to str, in iteration order; `name` ("headers", "vars") names it in the
// message for a value that is not a dict.
PyResult<HeaderList> parse_str_pairs(PyObject* object, std::string_view name);

PyResult<SessionTimer> parse_session_timer(PyObject* object);

}  // namespace korvel::control::python
