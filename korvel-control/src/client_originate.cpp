/*
 * Implements ControlClient.originate. It binds two positional and seventeen keyword-only arguments
 * and converts each one to its C++ type. It then validates the media plan, the privacy value, the
 * header and variable pairs and the session timer. From these it builds the JSON args of a "sip"
 * "originate" command and hands them to send_client_command, whose reply resolver reduces the
 * server's answer to channel, call_id and sip_call_id. Every conversion or validation failure
 * returns its error before send_client_command is reached, so a refused call puts nothing on the
 * connection.
 */
#include "client_originate.hpp"

#include <optional>
#include <string>
#include <utility>

#include "asyncio_bridge.hpp"
#include "control_client.hpp"
#include "control_error.hpp"
#include "extract.hpp"
#include "json_conversion.hpp"
#include "korvel/control/verbs/originate.hpp"
#include "korvel/control/wire/replies.hpp"
#include "parsers.hpp"

namespace korvel::control::python {

// The first line, up to the "--" separator, is the text signature that CPython reads for
// introspection. The rest is the doc text, which the method table in control_client.cpp uses for
// originate.
const char control_client_originate_doc[] =
    "originate($self, channel, to, *, media=False, profile=None, ws_uri=None, sdp=None, "
    "body=None, content_type=None, from_uri=None, from_display=None, to_display=None, "
    "next_hop=None, p_asserted_identity=None, privacy=None, headers=None, timeout=None, "
    "on_lost=None, vars=None, session_timer=None)\n--\n\n"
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

namespace {

// Two positional names, the first 2 of them required, then seventeen keyword-only names. bind()
// lays them out as one values array: channel and to at 0 and 1, then the keywords at 2 through 18
// in the order listed here. Every index in control_client_originate depends on this order, so
// adding or moving a name means renumbering there too.
constexpr ArgumentDescription<2, 17> originate_arguments{
    "ControlClient",
    "originate",
    {"channel", "to"},
    2,
    {{
        {"media"},
        {"profile"},
        {"ws_uri"},
        {"sdp"},
        {"body"},
        {"content_type"},
        {"from_uri"},
        {"from_display"},
        {"to_display"},
        {"next_hop"},
        {"p_asserted_identity"},
        {"privacy"},
        {"headers"},
        {"timeout"},
        {"on_lost"},
        {"vars"},
        {"session_timer"},
    }},
};

// An absent text becomes JSON null rather than a missing key, so the result dict always carries
// the key.
Json optional_text_value(std::optional<std::string> text) {
    return text ? Json(std::move(*text)) : Json(nullptr);
}

// The reply's identity of the placed call, with the requested channel when it names none.
Resolve resolve_placed_call(std::string channel) {
    // Runs when the reply or its failure arrives. A failure becomes a ControlError; a success is
    // cut down to exactly three keys, whatever else the reply holds. Example: for channel "ch7", a
    // reply holding only call_id "c1" yields channel "ch7", call_id "c1" and sip_call_id null.
    return [channel = std::move(channel)](Result<Json> reply) -> BodyOutcome {
        if (!reply) return to_control_error(std::move(reply).error());
        Json placed = Json::object();
        placed["channel"] = reply_string_member(*reply, "channel").value_or(channel);
        placed["call_id"] = optional_text_value(reply_string_member(*reply, "call_id"));
        placed["sip_call_id"] = optional_text_value(reply_string_member(*reply, "sip_call_id"));
        return reply_to_python(Result<Json>(std::move(placed)));
    };
}

}  // namespace

// Each extract_argument returns at once on a bad value, so a bad argument further down is reported
// only after every earlier one has converted.
PyResult<PyRef> control_client_originate(PyObject* self, const CallArguments& arguments) {
    auto bound = bind(originate_arguments, arguments);
    if (!bound) return std::move(bound).error();
    const auto& values = bound->values;
    using OptionalText = std::optional<std::string>;

    auto channel = extract_argument<std::string>(values[0], "channel");
    if (!channel) return std::move(channel).error();
    auto to = extract_argument<std::string>(values[1], "to");
    if (!to) return std::move(to).error();
    // media defaults to false when it is left out. Each optional text converts to an empty
    // optional when it is left out.
    auto media = extract_argument<bool>(values[2], "media", false);
    if (!media) return std::move(media).error();
    auto profile = extract_argument<OptionalText>(values[3], "profile");
    if (!profile) return std::move(profile).error();
    auto ws_uri = extract_argument<OptionalText>(values[4], "ws_uri");
    if (!ws_uri) return std::move(ws_uri).error();
    auto sdp = extract_argument<OptionalText>(values[5], "sdp");
    if (!sdp) return std::move(sdp).error();
    auto body = extract_argument<OptionalText>(values[6], "body");
    if (!body) return std::move(body).error();
    auto content_type = extract_argument<OptionalText>(values[7], "content_type");
    if (!content_type) return std::move(content_type).error();
    auto from_uri = extract_argument<OptionalText>(values[8], "from_uri");
    if (!from_uri) return std::move(from_uri).error();
    auto from_display = extract_argument<OptionalText>(values[9], "from_display");
    if (!from_display) return std::move(from_display).error();
    auto to_display = extract_argument<OptionalText>(values[10], "to_display");
    if (!to_display) return std::move(to_display).error();
    auto next_hop = extract_argument<OptionalText>(values[11], "next_hop");
    if (!next_hop) return std::move(next_hop).error();
    auto p_asserted_identity = extract_argument<OptionalText>(values[12], "p_asserted_identity");
    if (!p_asserted_identity) return std::move(p_asserted_identity).error();
    auto privacy_text = extract_argument<OptionalText>(values[13], "privacy");
    if (!privacy_text) return std::move(privacy_text).error();
    // headers, vars and session_timer stay Python objects here and are parsed only after the media
    // plan and privacy checks, which sets the order in which their errors can appear.
    auto headers = extract_argument<std::optional<PyRef>>(values[14], "headers");
    if (!headers) return std::move(headers).error();
    auto timeout = extract_argument<std::optional<std::uint64_t>>(values[15], "timeout");
    if (!timeout) return std::move(timeout).error();
    auto on_lost = extract_argument<OptionalText>(values[16], "on_lost");
    if (!on_lost) return std::move(on_lost).error();
    auto vars = extract_argument<std::optional<PyRef>>(values[17], "vars");
    if (!vars) return std::move(vars).error();
    auto session_timer = extract_argument<std::optional<PyRef>>(values[18], "session_timer");
    if (!session_timer) return std::move(session_timer).error();

    // The order of these checks decides which error wins when several arguments are bad.
    auto plan = parse_media_plan(*media, std::move(*profile), std::move(*ws_uri), std::move(*sdp),
                                 std::move(*body), std::move(*content_type));
    if (!plan) return std::move(plan).error();
    // parse_privacy receives the verb name along with the optional text, after the media plan has
    // already passed.
    auto privacy = parse_privacy("originate", *privacy_text);
    if (!privacy) return std::move(privacy).error();
    // Only the plain fields are set here. headers, vars and session_timer are filled in below only
    // when they were given, so an absent one keeps its default in options.
    OriginateOptions options{
        .timeout = *timeout,
        .from = std::move(*from_uri),
        .from_display = std::move(*from_display),
        .to_display = std::move(*to_display),
        .next_hop = std::move(*next_hop),
        .p_asserted_identity = std::move(*p_asserted_identity),
        .on_lost = std::move(*on_lost),
        .privacy = *privacy,
    };
    // The pairs from headers and vars are parsed with their own argument names, so an error points
    // at the argument that held the bad pair.
    if (*headers) {
        auto pairs = parse_str_pairs((*headers)->get(), "headers");
        if (!pairs) return std::move(pairs).error();
        options.headers = std::move(*pairs);
    }
    if (*vars) {
        auto pairs = parse_str_pairs((*vars)->get(), "vars");
        if (!pairs) return std::move(pairs).error();
        options.vars = std::move(*pairs);
    }
    // Leaving session_timer out skips this step, which the doc string ties to the server keeping
    // its configured timer.
    if (*session_timer) {
        auto timer = parse_session_timer((*session_timer)->get());
        if (!timer) return std::move(timer).error();
        options.session_timer = std::move(*timer);
    }
    // channel is copied, not moved, into args because resolve_placed_call below still needs it.
    // The media plan and the options each write their own keys into this same object.
    Json args = Json::object();
    args["channel"] = *channel;
    args["to"] = std::move(*to);
    plan->insert_into(args);
    options.insert_into(args);
    // Module "sip", verb "originate" and a null target. send_client_command connects first when no
    // connection is published yet, and either way returns the awaitable that the Python caller
    // gets.
    return send_client_command(control_client_state(self), "sip", "originate", Json(nullptr),
                               std::move(args), resolve_placed_call(std::move(*channel)));
}

}  // namespace korvel::control::python
