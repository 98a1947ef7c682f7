/*
 * Provides the send path that every Call method goes through. start_command makes a loop future,
 * gives send a reply handler built from that future and a Resolve function, and returns the
 * future's awaitable at once, before any reply arrives. send passes a SipVerb to the call handle's
 * start_verb, and passes a RawVerb to the transport as a Command addressed to the call's target.
 * The three resolve functions turn the reply into the awaited value: None, the converted result,
 * or the reply's string "value". In all three, an error reply becomes a control error.
 */
#include "call/call_methods.hpp"

#include "convert/control_error.hpp"
#include "convert/json_conversion.hpp"
#include "korvel/control/wire/replies.hpp"

namespace korvel::control::python {

namespace {

void send(const CallHandle& call, CallCommand command, Json args, ReplyHandler on_outcome) {
    if (const auto* verb = std::get_if<SipVerb>(&command))
        return call.start_verb(*verb, std::move(args), std::move(on_outcome));
    auto& raw = std::get<RawVerb>(command);
    call.transport()->send_command(
        Command{std::move(raw.module), std::move(raw.verb), call.target(), std::move(args)},
        std::move(on_outcome));
}

}  // namespace

BodyOutcome resolve_to_none(Result<Json> reply) {
    if (!reply) return to_control_error(std::move(reply).error());
    return PyRef();
}

BodyOutcome resolve_to_result(Result<Json> reply) {
    return reply_to_python(std::move(reply));
}

BodyOutcome resolve_to_string_value(Result<Json> reply) {
    if (!reply) return to_control_error(std::move(reply).error());
    auto text = reply_string_value(*reply);
    // A reply with no string "value" resolves to None rather than raising, so an unknown header or
    // unset variable awaits as None.
    if (!text) return PyRef();
    auto value = PyRef::steal(
        PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size())));
    if (!value) return PyError::fetch();
    return value;
}

// The command is sent from the calling thread; a cancelled future leaves it to its reply,
// which is then dropped.
PyResult<PyRef> start_command(PyObject* self, CallCommand command, Json args, Resolve resolve) {
    auto future = LoopFuture::make();
    if (!future) return std::move(future).error();
    PyRef awaitable = future->awaitable();
    send(*call_handle(self), std::move(command), std::move(args),
         std::move(*future).on_reply(std::move(resolve)));
    return awaitable;
}

}  // namespace korvel::control::python
