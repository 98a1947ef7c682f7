// Settling a parked call's INVITE, or ending the call.

#include <array>

#include "call/call_methods.hpp"
#include "convert/signature_entry.hpp"

namespace korvel::control::python {

namespace {

using Text = std::string;
using OptionalText = std::optional<std::string>;

// Each description names the Python method and lists its parameters in the order convert_arguments
// returns them; answer and progress take none.
constexpr auto answer_arguments = describe_arguments(call_class_name, "answer");
constexpr auto answer_with_arguments =
    describe_arguments(call_class_name, "answer_with", required("code"), optional("reason"),
                       optional("body"), optional("content_type"));
constexpr auto answer_anchored_arguments =
    describe_arguments(call_class_name, "answer_anchored", optional("profile"), optional("ws_uri"));
constexpr auto ring_arguments = describe_arguments(call_class_name, "ring", optional("reason"));
constexpr auto progress_arguments = describe_arguments(call_class_name, "progress");
constexpr auto reject_arguments =
    describe_arguments(call_class_name, "reject", required("code"), optional("reason"));
constexpr auto hangup_arguments = describe_arguments(call_class_name, "hangup", optional("reason"));

// ring and hangup: {} without a reason, {"reason": ...} with one.
Json reason_args(const OptionalText& reason) {
    // For example, hangup(reason="busy") gives {"reason": "busy"}, and hangup() gives {}.
    auto args = Json::object();
    set_if_given(args, "reason", reason);
    return args;
}

// A plain answer sends an empty argument object, so the server picks the response itself.
PyResult<PyRef> answer(PyObject* self) {
    return start_verb(self, SipVerb::Answer, Json::object());
}

// The code is converted to a 16-bit unsigned value and the optional texts are converted to
// optional strings. Only the arguments given are added: answer_with(200, reason="OK") gives
// {"code": 200, "reason": "OK"}.
PyResult<PyRef> answer_with(PyObject* self, const CallArguments& arguments) {
    auto values = convert_arguments<std::uint16_t, OptionalText, OptionalText, OptionalText>(
        answer_with_arguments, arguments);
    if (!values) return std::move(values).error();
    auto& [code, reason, body, content_type] = *values;
    Json args = {{"code", code}};
    set_if_given(args, "reason", reason);
    set_if_given(args, "body", body);
    set_if_given(args, "content_type", content_type);
    return start_verb(self, SipVerb::Answer, std::move(args));
}

// Sends the same Answer verb as answer, and "anchor": true sets it apart. For example,
// profile="voice_ai" alone gives {"anchor": true, "profile": "voice_ai"}, and ws_uri is added only
// when it is passed.
PyResult<PyRef> answer_anchored(PyObject* self, const CallArguments& arguments) {
    auto values =
        convert_arguments<OptionalText, OptionalText>(answer_anchored_arguments, arguments);
    if (!values) return std::move(values).error();
    auto& [profile, ws_uri] = *values;
    Json args = {{"anchor", true}};
    set_if_given(args, "profile", profile);
    set_if_given(args, "ws_uri", ws_uri);
    return start_verb(self, SipVerb::Answer, std::move(args));
}

// std::get<0> takes the single converted value, the optional reason.
PyResult<PyRef> ring(PyObject* self, const CallArguments& arguments) {
    auto values = convert_arguments<OptionalText>(ring_arguments, arguments);
    if (!values) return std::move(values).error();
    return start_verb(self, SipVerb::Ring, reason_args(std::get<0>(*values)));
}

// Like answer, it sends an empty argument object under its own verb.
PyResult<PyRef> progress(PyObject* self) {
    return start_verb(self, SipVerb::Progress, Json::object());
}

// For example, reject(486, reason="Busy Here") gives {"code": 486, "reason": "Busy Here"}, and
// reject(603) gives {"code": 603}.
PyResult<PyRef> reject(PyObject* self, const CallArguments& arguments) {
    auto values = convert_arguments<std::uint16_t, OptionalText>(reject_arguments, arguments);
    if (!values) return std::move(values).error();
    auto& [code, reason] = *values;
    Json args = {{"code", code}};
    set_if_given(args, "reason", reason);
    return start_verb(self, SipVerb::Reject, std::move(args));
}

// The reason is optional, as for ring; reason_args leaves it out when it is not given.
PyResult<PyRef> hangup(PyObject* self, const CallArguments& arguments) {
    auto values = convert_arguments<OptionalText>(hangup_arguments, arguments);
    if (!values) return std::move(values).error();
    return start_verb(self, SipVerb::Hangup, reason_args(std::get<0>(*values)));
}

// Handed to method_with_arguments as the method's Python docstring, so its text is what users see
// through help().
constexpr const char* answer_anchored_doc =
    "Answer the parked A-leg and anchor its media to the media engine in one act.\n\n"
    "This is the verb form of the routing script's\n"
    "``call.handover(answer=True, profile=..., ws_uri=...)``, and how an application that\n"
    "accepted an un-answered handover connects the call, which it may have held open with\n"
    "``ring()`` for as long as its own policy says. A plain ``answer()`` sends a 2xx and\n"
    "anchors nothing; answering first and attaching a stream afterwards is not the same\n"
    "thing, because ``received_from``, echo cancellation and the VAD engine are properties\n"
    "of the answer, not of a bridge attached after it.\n\n"
    "``profile`` names a media profile (the server's default is \"voice_ai\"); ``ws_uri``\n"
    "overrides that profile's WebSocket bridge URI for this call, with ``{call_id}``,\n"
    "``{from_tag}``, ``{from_user}`` and ``{to_user}`` templated by the server.\n\n"
    "Synthesizing the RFC 3264 answer against the media engine is a korvel-rtp capability:\n"
    "with the rtpengine or rtpproxy media backends this raises ``ControlError`` with\n"
    "``code == \"unavailable\"`` rather than sending a 200 with nothing behind it. On any\n"
    "media failure the 2xx is never sent and the call stays parked, to be retried with\n"
    "another profile or rejected.\n\n"
    "Example::\n\n"
    "    async def on_call(call):\n"
    "        await call.ring()\n"
    "        if await may_connect(call):\n"
    "            await call.answer_anchored(profile=\"voice_ai\")\n";

constexpr const char* ring_doc =
    "Send ``180 Ringing``: alerting only, no early media.\n\n"
    "RFC 3261 \u00a713.2.1 makes the 180 the signal that the callee is being alerted, while\n"
    "RFC 3960 \u00a73.1 puts early media on a response that carries SDP: two different acts,\n"
    "and so two verbs. Ring for as long as the application's own policy says, then call\n"
    "``answer()``.";

// Seven entries without a sentinel; method_table in call.cpp appends these in the Call class's
// order and ends the combined table itself. Methods that take no arguments use
// method_without_arguments.
const std::array<PyMethodDef, 7> methods{{
    method_without_arguments<answer, answer_arguments>(),
    method_with_arguments<answer_with, answer_with_arguments>(),
    method_with_arguments<answer_anchored, answer_anchored_arguments>(answer_anchored_doc),
    method_with_arguments<ring, ring_arguments>(ring_doc),
    method_without_arguments<progress, progress_arguments>(),
    method_with_arguments<reject, reject_arguments>(),
    method_with_arguments<hangup, hangup_arguments>(),
}};

}  // namespace

// The span points into the namespace-scope array, so it stays valid for the rest of the process.
std::span<const PyMethodDef> answer_methods() {
    return methods;
}

}  // namespace korvel::control::python
