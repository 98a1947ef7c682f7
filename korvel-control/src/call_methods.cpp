#include "call_methods.hpp"

#include "control_error.hpp"
#include "json_conversion.hpp"
#include "lifecycle.hpp"

namespace korvel::control::python {

namespace asio = boost::asio;

namespace {

class ReplyDelivery final : public Delivery {
  public:
    ReplyDelivery(Result<Json> reply, Resolution resolution, std::shared_ptr<CallHandle> call)
        : reply_(std::move(reply)), resolution_(resolution), call_(std::move(call)) {}

    void complete(PyObject* future) override {
        settle(future, resolution_(std::move(reply_), *call_));
    }

  private:
    Result<Json> reply_;
    Resolution resolution_;
    std::shared_ptr<CallHandle> call_;
};

// The future a command's outcome completes and what turns it into Python there. Held by
// the transport's handler, which runs on the thread that brings the outcome.
struct PendingCommand {
    PyRef future;
    std::shared_ptr<LoopInbox> inbox;
    Resolution resolution;
    std::shared_ptr<CallHandle> call;
};

void send(const CallHandle& call, CallCommand command, Json args, ReplyHandler on_outcome) {
    if (const auto* verb = std::get_if<SipVerb>(&command))
        return call.start_verb(*verb, std::move(args), std::move(on_outcome));
    auto& raw = std::get<RawVerb>(command);
    call.transport()->start_command(std::move(raw.module), std::move(raw.verb), call.target(),
                                    std::move(args), std::move(on_outcome));
}

}  // namespace

BodyOutcome resolve_to_none(Result<Json> reply, const CallHandle&) {
    if (!reply) return to_control_error(std::move(reply).error());
    return PyRef();
}

BodyOutcome resolve_to_result(Result<Json> reply, const CallHandle&) {
    return reply_to_python(std::move(reply));
}

BodyOutcome resolve_to_string_value(Result<Json> reply, const CallHandle&) {
    if (!reply) return to_control_error(std::move(reply).error());
    auto text = reply_string_value(*reply);
    if (!text) return PyRef();
    // Completing the awaitable does not consult the exit flag, so neither does this.
    auto made = attach_while_initialized([&]() -> BodyOutcome {
        auto value = PyRef::steal(
            PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size())));
        if (!value) return PyError::fetch();
        return value;
    });
    if (!made) return interpreter_gone_error();
    return std::move(*made);
}

// The command is sent from the calling thread; a cancelled future leaves it to its reply,
// which is then dropped.
PyResult<PyRef> start_command(PyObject* self, CallCommand command, Json args,
                              Resolution resolution) {
    auto made = make_loop_future();
    if (!made) return std::move(made).error();
    const auto& call = call_handle(self);
    auto pending = std::make_shared<PendingCommand>(
        PendingCommand{made->future.clone(), made->inbox, resolution, call});
    send(*call, std::move(command), std::move(args), [pending](Result<Json> reply) {
        pending->inbox->post(std::move(pending->future),
                             std::make_unique<ReplyDelivery>(std::move(reply), pending->resolution,
                                                             std::move(pending->call)));
    });
    return std::move(made->future);
}

}  // namespace korvel::control::python
