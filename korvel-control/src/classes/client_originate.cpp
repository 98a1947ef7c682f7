/*
 * Adds ControlClient.originate. The call's Python arguments are converted by position and
 * validated into a media plan and OriginateOptions. These are packed into the JSON args of a sip
 * originate command and sent through send_client_command. The reply is turned by
 * resolve_placed_call into a dict of channel, call_id and sip_call_id. Every validation error
 * returns before anything is sent, and the requested channel is carried into the resolver to fill
 * in a reply that names none.
 */
#include "classes/client_originate.hpp"

#include <optional>
#include <string>
#include <utility>

#include "bridge/asyncio_bridge.hpp"
#include "capi/entry.hpp"
#include "classes/control_client.hpp"
#include "convert/control_error.hpp"
#include "convert/extract.hpp"
#include "convert/json_conversion.hpp"
#include "convert/parsers.hpp"
#include "convert/signature_entry.hpp"
#include "korvel/control/verbs/originate.hpp"
#include "korvel/control/wire/replies.hpp"

namespace korvel::control::python {

namespace {

// Channel and to are positional, then only keywords follow. The order here must match the type
// list in originate's convert_arguments, which binds all nineteen values by position.
constexpr auto originate_arguments = describe_arguments(
    "ControlClient", "originate", required("channel"), required("to"),
    keyword_only(boolean_default("media", false)), keyword_only(optional("profile")),
    keyword_only(optional("ws_uri")), keyword_only(optional("sdp")), keyword_only(optional("body")),
    keyword_only(optional("content_type")), keyword_only(optional("from_uri")),
    keyword_only(optional("from_display")), keyword_only(optional("to_display")),
    keyword_only(optional("next_hop")), keyword_only(optional("p_asserted_identity")),
    keyword_only(optional("privacy")), keyword_only(optional("headers")),
    keyword_only(optional("timeout")), keyword_only(optional("on_lost")),
    keyword_only(optional("vars")), keyword_only(optional("session_timer")));

constexpr const char* originate_doc =
    "Place a new outbound call under the channel id `channel`, calling `to`. Resolves as\n"
    "soon as korvel has put the INVITE on the wire, to a dict with \"call_id\", \"channel\"\n"
    "and \"sip_call_id\"; the answer, failure or ring timeout arrive later as events on\n"
    "that channel.\n\n"
    "Exactly one media plan is needed: media=True (korvel anchors the leg, shaped by\n"
    "`profile` and `ws_uri`), `sdp` (the application's own offer), or `body` with its\n"
    "`content_type`. `from_uri`, `from_display`, `to_display`, `next_hop`,\n"
    "`p_asserted_identity`, `privacy` (\"allowed\" or \"restricted\"), `headers`, `timeout`,\n"
    "`on_lost` and `vars` shape the call as on the server. `session_timer`, a dict with\n"
    "\"expires\", \"min_se\" and \"refresher\" (for example 1800, 90 and \"b2bua\"), runs an\n"
    "RFC 4028 session timer on the call, each key left out taking the server's default;\n"
    "leaving the argument out entirely keeps the server's configured timer.\n\n"
    "ValueError is raised before anything is sent for what the server would refuse (no\n"
    "media plan or two, an unknown privacy, a session timer the server cannot run), and\n"
    "ControlError for the server's own refusals (\"conflict\" for a channel id in use,\n"
    "\"not_found\" for no route, and others).";

// An absent text becomes JSON null rather than a missing key, so the result dict has all three
// keys whatever the reply carries.
Json optional_text_value(std::optional<std::string> text) {
    return text ? Json(std::move(*text)) : Json(nullptr);
}

// The reply's identity of the placed call, with the requested channel when it names none.
Resolve resolve_placed_call(std::string channel) {
    // The lambda owns its copy of the channel because it runs later, when the reply arrives. A
    // failed reply becomes a ControlError outcome. Otherwise, a reply with call_id "c1" and no
    // channel or sip_call_id, for a request on "ch7", gives channel "ch7", call_id "c1" and
    // sip_call_id null.
    return [channel = std::move(channel)](Result<Json> reply) -> BodyOutcome {
        if (!reply) return to_control_error(std::move(reply).error());
        Json placed = Json::object();
        placed["channel"] = reply_string_member(*reply, "channel").value_or(channel);
        placed["call_id"] = optional_text_value(reply_string_member(*reply, "call_id"));
        placed["sip_call_id"] = optional_text_value(reply_string_member(*reply, "sip_call_id"));
        return reply_to_python(Result<Json>(std::move(placed)));
    };
}

PyResult<PyRef> originate(PyObject* self, const CallArguments& arguments) {
    using OptionalText = std::optional<std::string>;
    using OptionalObject = std::optional<PyRef>;
    // Headers, vars and session_timer stay raw Python objects here and are parsed below; timeout
    // must fit an unsigned 64-bit integer.
    auto values =
        convert_arguments<std::string, std::string, bool, OptionalText, OptionalText, OptionalText,
                          OptionalText, OptionalText, OptionalText, OptionalText, OptionalText,
                          OptionalText, OptionalText, OptionalText, OptionalObject,
                          std::optional<std::uint64_t>, OptionalText, OptionalObject,
                          OptionalObject>(originate_arguments, arguments);
    // An argument that fails conversion raises before any of the checks below run.
    if (!values) return std::move(values).error();
    auto& [channel, to, media, profile, ws_uri, sdp, body, content_type, from_uri, from_display,
           to_display, next_hop, p_asserted_identity, privacy_text, headers, timeout, on_lost, vars,
           session_timer] = *values;

    // The order of these checks decides which error wins when several arguments are bad.
    auto plan = parse_media_plan(media, std::move(profile), std::move(ws_uri), std::move(sdp),
                                 std::move(body), std::move(content_type));
    if (!plan) return std::move(plan).error();
    auto privacy = parse_privacy("originate", privacy_text);
    if (!privacy) return std::move(privacy).error();
    OriginateOptions options{
        .timeout = timeout,
        .from = std::move(from_uri),
        .from_display = std::move(from_display),
        .to_display = std::move(to_display),
        .next_hop = std::move(next_hop),
        .p_asserted_identity = std::move(p_asserted_identity),
        .on_lost = std::move(on_lost),
        .privacy = *privacy,
    };
    // Absent headers or vars leave the options' defaults untouched. Each parse gets the argument's
    // name, and a rejected value returns its error before the command is built.
    if (headers) {
        auto pairs = parse_str_pairs(headers->get(), "headers");
        if (!pairs) return std::move(pairs).error();
        options.headers = std::move(*pairs);
    }
    if (vars) {
        auto pairs = parse_str_pairs(vars->get(), "vars");
        if (!pairs) return std::move(pairs).error();
        options.vars = std::move(*pairs);
    }
    // Only a given dict is parsed. An error from parse_session_timer returns before anything is
    // sent.
    if (session_timer) {
        auto timer = parse_session_timer(session_timer->get());
        if (!timer) return std::move(timer).error();
        options.session_timer = std::move(*timer);
    }
    // The channel is copied, not moved, because it is moved into the resolver below. The plan's
    // fields go into args before the options' fields.
    Json args = Json::object();
    args["channel"] = channel;
    args["to"] = std::move(to);
    plan->insert_into(args);
    options.insert_into(args);
    // The command goes to module "sip" with a null target. Once connected it is sent from this
    // thread; otherwise it is sent from a body that connects first.
    return send_client_command(control_client_state(self),
                               Command{"sip", "originate", Json(nullptr), std::move(args)},
                               resolve_placed_call(std::move(channel)));
}

}  // namespace

// The table entry pairs originate with its argument description, which binds each call's
// arguments, and with originate_doc.
PyMethodDef control_client_originate_method() {
    return method_with_arguments<originate, originate_arguments>(originate_doc);
}

}  // namespace korvel::control::python
