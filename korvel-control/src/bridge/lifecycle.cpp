#include "bridge/lifecycle.hpp"

#include "bridge/logging_bridge.hpp"
#include "convert/signature_entry.hpp"

namespace korvel::control::python {

std::atomic<bool> INTERPRETER_GOING_AWAY{false};

bool interpreter_accepts_attach() {
    return Py_IsInitialized() != 0 && Py_IsFinalizing() == 0;
}

namespace {

// A thread the interpreter does not know keeps the thread state its first attachment made,
// detached between attachments. Making and freeing one per attachment costs a thread state
// per event or call, and a burst of them leaves the heap full of holes.
class KeptThreadState {
  public:
    KeptThreadState() = default;
    KeptThreadState(const KeptThreadState&) = delete;
    KeptThreadState& operator=(const KeptThreadState&) = delete;

    // Attached. The extra count keeps the state when the attachment ends.
    void keep() {
        static_cast<void>(PyGILState_Ensure());
        kept_ = true;
    }

    // At the thread's end the interpreter, if it still runs, takes its state back; once it
    // is going away its tear-down frees every thread state itself.
    ~KeptThreadState() {
        if (!kept_ || INTERPRETER_GOING_AWAY.load(std::memory_order_relaxed) ||
            !interpreter_accepts_attach())
            return;
        static_cast<void>(PyGILState_Ensure());
        PyGILState_Release(PyGILState_LOCKED);
        PyGILState_Release(PyGILState_UNLOCKED);
    }

  private:
    bool kept_ = false;
};

thread_local KeptThreadState kept_thread_state;

PyGILState_STATE attach_keeping_state() {
    const bool known = PyGILState_GetThisThreadState() != nullptr;
    const auto state = PyGILState_Ensure();
    if (!known) kept_thread_state.keep();
    return state;
}

}  // namespace

Attachment::Attachment() : state_(attach_keeping_state()) {}

Attachment::~Attachment() {
    PyGILState_Release(state_);
}

namespace {

PyResult<PyRef> mark_interpreter_going_away(PyObject*) {
    flush_logging_and_close_guard();
    return PyRef();
}

constexpr auto mark_interpreter_going_away_arguments =
    describe_arguments("", "_mark_interpreter_going_away");

PyMethodDef mark_interpreter_going_away_method =
    method_without_arguments<mark_interpreter_going_away, mark_interpreter_going_away_arguments>(
        "The atexit hook that stops the module's runtime tasks from re-entering Python.\n\n"
        "Registered when the module is imported, so that it fires before the interpreter\n"
        "tears anything down. From then on, for the rest of the process, replies and events\n"
        "are no longer turned into Python objects and no call is handed to a handler.");

}  // namespace

PyMethodDef& mark_interpreter_going_away_definition() {
    return mark_interpreter_going_away_method;
}

}  // namespace korvel::control::python
