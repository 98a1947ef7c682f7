#pragma once
// The protocol client's diagnostic events as records of the standard logging module, on the
// loggers korvel_control.session, .client, .server and .sip.

#include "capi/py_error.hpp"

namespace korvel::control::python {

// Installs the sink, which asks logging per record; the calling thread must be attached.
// Once per process: later calls do nothing.
PyResult<void> install_logging_bridge();

// The atexit hook's work: hands every record still queued to logging on the calling
// thread, which must be attached, then sets INTERPRETER_GOING_AWAY while no record is
// being handled, so that none reaches logging after it and the sink takes no more.
void flush_logging_and_close_guard();

}  // namespace korvel::control::python
