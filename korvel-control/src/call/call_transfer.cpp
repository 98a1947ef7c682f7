// Moving a call between parties: REFERs out and in, bridges, and replacing a leg.

#include <array>
#include <format>

#include "call/call_methods.hpp"
#include "convert/signature_entry.hpp"
#include "korvel/control/wire/quoted_literal.hpp"

namespace korvel::control::python {

namespace {

using Text = std::string;
using OptionalText = std::optional<std::string>;

// Each description ties a Python method name to its parameter names, in order. The
// convert_arguments call in the matching function lists one C++ type per entry in that same order,
// so adding or reordering a parameter means changing both places.
constexpr auto refer_arguments = describe_arguments(call_class_name, "refer", required("to"));
// This has the same single "to" parameter as refer, but under the name "transfer", so argument
// errors report the alias's own name; both descriptions feed send_refer.
constexpr auto transfer_arguments = describe_arguments(call_class_name, "transfer", required("to"));
constexpr auto accept_refer_arguments =
    describe_arguments(call_class_name, "accept_refer", optional("target"), optional("next_hop"),
                       optional("mode"), optional("profile"));
constexpr auto reject_refer_arguments =
    describe_arguments(call_class_name, "reject_refer", required("code"), optional("reason"));
constexpr auto bridge_arguments = describe_arguments(
    call_class_name, "bridge", required("with_channel"), optional("on_peer_hangup"));
constexpr auto unbridge_arguments =
    describe_arguments(call_class_name, "unbridge", optional("reason"));
// There are five parameters, matching the five types in replace_peer's convert_arguments call;
// only target is required.
constexpr auto replace_peer_arguments =
    describe_arguments(call_class_name, "replace_peer", required("target"), optional("next_hop"),
                       optional("replace_a_leg"), optional("profile"), optional("timeout"));

// The description is a template parameter rather than a function argument, so refer and transfer
// each get their own function pointer for the method table while sharing one body. Both send
// SipVerb::Refer with the converted "to" text unchanged.
template <const ArgumentDescription<1>& Description>
PyResult<PyRef> send_refer(PyObject* self, const CallArguments& arguments) {
    auto values = convert_arguments<Text>(Description, arguments);
    // A conversion failure, such as a missing or mistyped "to", is returned as the error before
    // anything reaches the wire.
    if (!values) return std::move(values).error();
    // No resolution is passed here or in the two REFER responses below. Bridge, unbridge and
    // replace_peer pass resolve_to_result so that their awaitable yields the reply's object.
    return start_verb(self, SipVerb::Refer, {{"to", std::move(std::get<0>(*values))}});
}

PyResult<PyRef> accept_refer(PyObject* self, const CallArguments& arguments) {
    auto values = convert_arguments<OptionalText, OptionalText, OptionalText, OptionalText>(
        accept_refer_arguments, arguments);
    if (!values) return std::move(values).error();
    auto& [target, next_hop, mode, profile] = *values;
    // This is an explicit empty JSON object rather than null, so the verb carries an object even
    // when all four arguments are omitted.
    auto args = Json::object();
    set_if_given(args, "target", target);
    set_if_given(args, "next_hop", next_hop);
    set_if_given(args, "mode", mode);
    set_if_given(args, "profile", profile);
    // mode is forwarded unchecked. Unlike bridge's on_peer_hangup, no value is refused here, so
    // "terminate", "transparent" or anything else reaches the server as given.
    return start_verb(self, SipVerb::AcceptRefer, std::move(args));
}

PyResult<PyRef> reject_refer(PyObject* self, const CallArguments& arguments) {
    // The status code is converted to a 16-bit unsigned integer, which holds SIP codes such as
    // 603.
    auto values = convert_arguments<std::uint16_t, OptionalText>(reject_refer_arguments, arguments);
    if (!values) return std::move(values).error();
    auto& [code, reason] = *values;
    // code is always sent, as a JSON number, for example {"code": 603, "reason": "Decline"}.
    // Whether it is a non-2xx final code is not checked here.
    Json args = {{"code", code}};
    set_if_given(args, "reason", reason);
    return start_verb(self, SipVerb::RejectRefer, std::move(args));
}

PyResult<PyRef> bridge(PyObject* self, const CallArguments& arguments) {
    auto values = convert_arguments<Text, OptionalText>(bridge_arguments, arguments);
    if (!values) return std::move(values).error();
    // The check below runs before start_verb, so a bad value is returned as an error from the call
    // itself and no verb is started; "Hold" or "hold " are both refused.
    auto& [with_channel, on_peer_hangup] = *values;
    // Matched exactly: the choice goes back on the wire as the same text.
    if (on_peer_hangup && *on_peer_hangup != "hangup" && *on_peer_hangup != "hold")
        return PyError::value_error(
            std::format("on_peer_hangup must be \"hangup\" or \"hold\", got {}",
                        quoted_literal(*on_peer_hangup)));
    // The Python name with_channel goes out under the wire key "with". An omitted on_peer_hangup
    // goes through set_if_given, leaving the choice to the server's default.
    Json args = {{"with", std::move(with_channel)}};
    set_if_given(args, "on_peer_hangup", on_peer_hangup);
    // resolve_to_result hands back the reply's object, which reports state "bridging", not a
    // finished bridge.
    return start_verb(self, SipVerb::Bridge, std::move(args), resolve_to_result);
}

PyResult<PyRef> unbridge(PyObject* self, const CallArguments& arguments) {
    auto values = convert_arguments<OptionalText>(unbridge_arguments, arguments);
    if (!values) return std::move(values).error();
    auto args = Json::object();
    // With no reason given, the object stays empty and the server supplies its own reason text.
    set_if_given(args, "reason", std::get<0>(*values));
    return start_verb(self, SipVerb::Unbridge, std::move(args), resolve_to_result);
}

PyResult<PyRef> replace_peer(PyObject* self, const CallArguments& arguments) {
    // The types line up with replace_peer_arguments: target text, next_hop text, replace_a_leg
    // bool, profile text, and timeout as a 32-bit unsigned count of seconds.
    auto values =
        convert_arguments<Text, OptionalText, std::optional<bool>, OptionalText,
                          std::optional<std::uint32_t>>(replace_peer_arguments, arguments);
    if (!values) return std::move(values).error();
    auto& [target, next_hop, replace_a_leg, profile, timeout] = *values;
    // Only target is always present. An explicit timeout of 0 or replace_a_leg of false is a given
    // value and is passed to set_if_given like any other.
    Json args = {{"target", std::move(target)}};
    set_if_given(args, "next_hop", next_hop);
    set_if_given(args, "replace_a_leg", replace_a_leg);
    set_if_given(args, "profile", profile);
    set_if_given(args, "timeout", timeout);
    return start_verb(self, SipVerb::ReplacePeer, std::move(args), resolve_to_result);
}

// The docstrings are handed to method_with_arguments. refer's own table entry passes none, so only
// the transfer alias carries this text.
constexpr const char* transfer_doc = "Blind-transfer alias for `refer`.";

constexpr const char* accept_refer_doc =
    "Accept the pending inbound REFER (reported as a ``TransferRequested`` event) and run\n"
    "the transfer.\n\n"
    "``target`` overrides the Refer-To URI, ``next_hop`` steers egress, and ``mode`` is\n"
    "\"terminate\" or \"transparent\" (sent as given; the server judges it). With no\n"
    "pending REFER this raises ``ControlError`` with ``code == \"not_found\"``.\n\n"
    "``profile`` names the media profile for the pairing the transfer creates. It is\n"
    "required when the call is anchored with a direction-bound profile (\"srtp_to_rtp\" and\n"
    "every other SRTP edge): that profile's answer half was written for the party being\n"
    "transferred away, so inheriting it re-offers that party's transport to whoever\n"
    "remains, and the survivor answers ``m=audio 0`` -- a connected call with no audio\n"
    "either way. Pass the profile for the pair that remains, commonly \"rtp_passthrough\".";

constexpr const char* reject_refer_doc =
    "Reject the pending inbound REFER with a final non-2xx response, such as\n"
    "``603 Decline``, and the reason text when given. With no pending REFER this raises\n"
    "``ControlError`` with ``code == \"not_found\"``.";

constexpr const char* bridge_doc =
    "Join this call to another leg the application owns, so the two parties hear each\n"
    "other.\n\n"
    "This call is the anchor: it keeps its media session (its ports and everything attached\n"
    "to them), while the ``with_channel`` leg's own media session is deleted and it becomes\n"
    "the second party on this one's. Bridge into the leg whose media you want to keep (the\n"
    "one being recorded, teed or carrying the prompt). The argument is named\n"
    "``with_channel`` because ``with`` is a Python keyword; on the wire it is \"with\".\n\n"
    "Both legs must already be answered. ``on_peer_hangup`` is \"hangup\" (the server's\n"
    "default) to tear the survivor down when its partner leaves, or \"hold\" to keep the\n"
    "survivor up, held and still owned, ready to be bridged to somebody else; anything\n"
    "else raises ``ValueError``.\n\n"
    "The awaitable resolves as soon as the media has been re-pointed and the first\n"
    "re-INVITE is on the wire, which is offered, not bridged: a bridge is two RFC 3261 \u00a714\n"
    "re-INVITEs across two dialogs, so the outcome arrives on the event stream as exactly\n"
    "one ``ChannelBridged`` or ``BridgeFailed``, on both channels. The result is the reply's\n"
    "object with \"channel\", \"with\", \"call_id\", \"peer_call_id\", \"anchored\",\n"
    "\"on_peer_hangup\" and \"state\" = \"bridging\".\n\n"
    "Refusals carry the codes \"not_found\" (no such leg), \"invalid_state\" (a leg has not\n"
    "answered, is already bridged, has a re-INVITE outstanding, or carries no media\n"
    "description), \"bad_request\" (the same leg named twice), \"forbidden\" (the other\n"
    "channel belongs to another app) and \"unsupported_verb\" (the media backend cannot\n"
    "express it).";

constexpr const char* unbridge_doc =
    "Break this call's bridge.\n\n"
    "Both legs stay answered, owned and held, re-offered ``a=sendonly`` (RFC 3264 \u00a78.4,\n"
    "which RFC 6337 \u00a73.1 prefers to ``c=0.0.0.0``). Neither is hung up: that would be\n"
    "indistinguishable from two hangups and would take away calls the application still\n"
    "owns. A later ``bridge`` re-offers ``sendrecv``. ``reason`` is free text carried on\n"
    "the ``ChannelUnbridged`` event that both channels receive (the server's default is\n"
    "\"unbridged\").\n\n"
    "The result is an object with \"channel\", \"with\" (the channel id of the leg that was\n"
    "on the other side), \"reason\" and \"state\" = \"unbridged\". A call that is not bridged\n"
    "raises ``ControlError`` with ``code == \"invalid_state\"``.";

constexpr const char* replace_peer_doc =
    "Replace one leg of this answered call with a freshly dialed target, no REFER involved.\n\n"
    "This is the transfer the server already runs for a REFER it terminates, reachable\n"
    "because the application decided: an IVR that has worked out where the caller should\n"
    "go, a controller handing a call from an AI to a human, a supervisor take-over. The\n"
    "server dials ``target`` as a new leg on the same call, re-anchors the surviving\n"
    "party's media onto it, and once the target answers promotes it into the surviving\n"
    "pair and sends BYE to the leg it replaced. The replaced leg stays up while the target\n"
    "rings, so the surviving party hears ringback rather than silence, and a target that\n"
    "refuses or never answers leaves the call exactly as it was.\n\n"
    "``replace_a_leg`` picks the direction: false (the server's default) replaces the\n"
    "callee and keeps the caller, true does the reverse. ``profile`` names the media\n"
    "profile for the pair this creates, required when the call is anchored with a\n"
    "direction-bound one, whose answer half describes the party that is leaving.\n"
    "``timeout`` bounds the ring in seconds; 0 means no ring policy, only the server's\n"
    "guard against a target that answers nothing.\n\n"
    "The awaitable resolves as soon as the INVITE is on the wire, with an object holding\n"
    "\"channel\", \"replacement\" = \"dialing\" and \"target\", and says nothing about the\n"
    "target: the outcome is the ``PeerReplaced`` or ``ReplaceFailed`` event, and acting on\n"
    "the reply alone would tear down a call whose replacement is still ringing.\n\n"
    "Refusals carry the codes \"not_found\" (no such call), \"invalid_state\" (not answered,\n"
    "no peer leg, or a replacement already in flight, all worth retrying later) and\n"
    "\"bad_request\" (the target will not parse or route).";

// There is one entry per Python method, and the count in the type must equal the entries listed.
// refer and transfer both point at send_refer, instantiated with different descriptions.
const std::array<PyMethodDef, 7> methods{{
    method_with_arguments<send_refer<refer_arguments>, refer_arguments>(),
    method_with_arguments<send_refer<transfer_arguments>, transfer_arguments>(transfer_doc),
    method_with_arguments<accept_refer, accept_refer_arguments>(accept_refer_doc),
    method_with_arguments<reject_refer, reject_refer_arguments>(reject_refer_doc),
    method_with_arguments<bridge, bridge_arguments>(bridge_doc),
    method_with_arguments<unbridge, unbridge_arguments>(unbridge_doc),
    method_with_arguments<replace_peer, replace_peer_arguments>(replace_peer_doc),
}};

}  // namespace

// This returns a view of the file's static table, so the entries stay valid for the life of the
// program.
std::span<const PyMethodDef> transfer_methods() {
    return methods;
}

}  // namespace korvel::control::python
