#include "call_methods.hpp"

#include "control_error.hpp"
#include "json_conversion.hpp"
#include "lifecycle.hpp"

namespace korvel::control::python {

namespace asio = boost::asio;

namespace {

asio::awaitable<Result<Json>> send(const CallHandle& call, CallCommand command, Json args) {
    if (const auto* verb = std::get_if<SipVerb>(&command))
        co_return co_await call.send_verb(*verb, std::move(args));
    auto& raw = std::get<RawVerb>(command);
    co_return co_await call.transport()->command(std::move(raw.module), std::move(raw.verb),
                                                 call.target(), std::move(args));
}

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

DeferredBody command_body(std::shared_ptr<CallHandle> call, CallCommand command, Json args,
                          Resolution resolution) {
    auto reply = co_await send(*call, std::move(command), std::move(args));
    co_return std::make_unique<ReplyDelivery>(std::move(reply), resolution, std::move(call));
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

PyResult<PyRef> start_command(PyObject* self, CallCommand command, Json args,
                              Resolution resolution) {
    return spawn_awaitable(
        command_body(call_handle(self), std::move(command), std::move(args), resolution));
}

}  // namespace korvel::control::python
