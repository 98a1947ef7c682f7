#pragma once
// The guard through which runtime threads enter Python, and the flag that closes it once
// the interpreter starts to exit.

#include <Python.h>

#include <atomic>
#include <optional>
#include <type_traits>
#include <utility>

#include "capi/entry.hpp"

namespace korvel::control::python {

// Set by the atexit hook and never cleared. Relaxed: a thread that reads it late only
// enters an interpreter that is still fully alive, since atexit runs before any tear-down.
extern std::atomic<bool> INTERPRETER_GOING_AWAY;

// The interpreter is initialised and not finalizing, so a thread may attach to it.
bool interpreter_accepts_attach();

// Keeps the calling thread attached (nested when it already is) and inside the module.
class Attachment {
  public:
    Attachment();
    ~Attachment();
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

  private:
    PyGILState_STATE state_;
    ModuleEntry entry_;
};

// Runs `operation` attached while the interpreter can be attached at all, regardless of
// the exit flag: for what settles an awaitable that was already handed out, which the
// exit flag does not stop either.
template <class Operation>
auto attach_while_initialized(Operation&& operation)
    -> std::optional<std::invoke_result_t<Operation&>> {
    if (!interpreter_accepts_attach()) return std::nullopt;
    Attachment attachment;
    return std::optional<std::invoke_result_t<Operation&>>(std::in_place, operation());
}

// Runs `operation` attached, or declines (nullopt) once the interpreter is going away.
template <class Operation>
auto attach_if_running(Operation&& operation) -> std::optional<std::invoke_result_t<Operation&>> {
    if (INTERPRETER_GOING_AWAY.load(std::memory_order_relaxed)) return std::nullopt;
    return attach_while_initialized(operation);
}

// The module function `_mark_interpreter_going_away`.
PyMethodDef& mark_interpreter_going_away_definition();

}  // namespace korvel::control::python
