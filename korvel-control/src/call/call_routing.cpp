// Ringing further legs for a parked call: route hands it to the server's failover engine,
// dial rings B-legs while the application keeps the channel.

#include <format>
#include <vector>

#include "call/call_methods.hpp"
#include "convert/control_error.hpp"
#include "convert/json_conversion.hpp"
#include "convert/parsers.hpp"
#include "convert/signature_entry.hpp"
#include "korvel/control/verbs/dial.hpp"
#include "korvel/control/verbs/route.hpp"
#include "korvel/control/wire/quoted_literal.hpp"

namespace korvel::control::python {

// The targets argument: any sequence but a text, held as a tuple of its items.
struct TargetSequence {
    // Holds a tuple made by PySequence_Tuple, which fixes the items at conversion time; later
    // changes to the caller's list do not reach it.
    PyRef items;
};

// A str passes PySequence_Check, so it is rejected first; otherwise a target like "sip:a@b" would
// be read as one target per character.
template <>
PyResult<TargetSequence> extract<TargetSequence>(PyObject* value) {
    if (PyUnicode_Check(value))
        return PyError::type_error("'str' object cannot be converted to a sequence");
    if (!PySequence_Check(value)) return not_an_instance(value, "Sequence");
    // A failed conversion, such as an iterator that raises, is reported through the pending Python
    // error.
    auto items = PyRef::steal(PySequence_Tuple(value));
    if (!items) return PyError::fetch();
    return TargetSequence{std::move(items)};
}

namespace {

using OptionalText = std::optional<std::string>;
using OptionalObject = std::optional<PyRef>;

// The strategy has an elided default of "sequential", so it converts as a plain std::string and is
// always sent.
constexpr auto route_arguments =
    describe_arguments(call_class_name, "route", required("targets"),
                       elided_default("strategy", "sequential"), optional("headers"));
// Every option after targets may be omitted; an omitted option is left out of the frame by
// DialOptions and its handling below.
constexpr auto dial_arguments = describe_arguments(
    call_class_name, "dial", required("targets"), optional("strategy"), optional("timeout"),
    optional("headers"), optional("profile"), optional("from_uri"), optional("from_display"),
    optional("p_asserted_identity"), optional("privacy"));

// PySequence_Fast_ITEMS on the tuple gives its item array. The pointers are borrowed and stay
// valid while targets holds the tuple.
std::span<PyObject* const> items_of(const TargetSequence& targets) {
    return {PySequence_Fast_ITEMS(targets.items.get()),
            static_cast<std::size_t>(PyTuple_GET_SIZE(targets.items.get()))};
}

// A direct lookup in the dict's own storage; a missing key gives an empty handle.
PyResult<PyRef> dict_item(PyObject* dict, const char* key) {
    // PyDict_GetItemStringRef returns a negative value on error, and otherwise leaves value null
    // for a missing key or sets a new reference, which steal then owns.
    PyObject* value = nullptr;
    if (PyDict_GetItemStringRef(dict, key, &value) < 0) return PyError::fetch();
    return PyRef::steal(value);
}

// A missing key and an explicit None both count as not given.
bool absent(const PyRef& value) {
    return !value || value.get() == Py_None;
}

// An absent "headers" gives an empty list; anything else must parse as string pairs, and a failed
// parse reports the name "headers".
PyResult<HeaderList> optional_headers(PyObject* dict) {
    auto headers = dict_item(dict, "headers");
    if (!headers) return std::move(headers).error();
    if (absent(*headers)) return HeaderList{};
    return parse_str_pairs(headers->get(), "headers");
}

// Replaces whatever error extract<bool> reports with one fixed TypeError, so every non-bool flag
// gets the same message.
PyError route_reroute_flag_error() {
    return PyError::type_error("route target 'reroute_after_progress' must be a bool");
}

// A bare str target carries only the URI, and every other field keeps its default.
PyResult<RouteTarget> read_route_target(PyObject* item) {
    if (PyUnicode_Check(item)) {
        auto uri = extract<std::string>(item);
        if (!uri) return std::move(uri).error();
        return RouteTarget{.uri = std::move(*uri)};
    }
    if (!PyDict_Check(item))
        return PyError::value_error(
            "each route target must be a URI str or a dict {uri, next_hop, headers, timeout}");
    RouteTarget target;
    auto uri = dict_item(item, "uri");
    if (!uri) return std::move(uri).error();
    // A missing "uri" key gets this message; a present but non-str uri fails in extract with its
    // own error instead.
    if (!*uri) return PyError::value_error("route target dict requires a string 'uri'");
    auto uri_text = extract<std::string>(uri->get());
    if (!uri_text) return std::move(uri_text).error();
    target.uri = std::move(*uri_text);

    auto next_hop = get_optional_str_item(item, "next_hop");
    if (!next_hop) return std::move(next_hop).error();
    target.next_hop = std::move(*next_hop);

    auto headers = optional_headers(item);
    if (!headers) return std::move(headers).error();
    target.headers = std::move(*headers);

    auto timeout = dict_item(item, "timeout");
    if (!timeout) return std::move(timeout).error();
    // A missing or None timeout leaves target.timeout unset; otherwise it must convert to
    // std::uint32_t seconds.
    if (!absent(*timeout)) {
        auto seconds = extract<std::uint32_t>(timeout->get());
        if (!seconds) return std::move(seconds).error();
        target.timeout = *seconds;
    }

    auto reroute = dict_item(item, "reroute_after_progress");
    if (!reroute) return std::move(reroute).error();
    // The flag is set only when one is given and it is a bool; otherwise it keeps its default.
    if (!absent(*reroute)) {
        auto flag = extract<bool>(reroute->get());
        if (!flag) return route_reroute_flag_error();
        target.reroute_after_progress = *flag;
    }
    return target;
}

// Only dicts are accepted. All four items are read before the uri/aor rules are checked, so a
// malformed next_hop or headers is reported even on a target that also breaks those rules.
PyResult<DialTarget> read_dial_target(PyObject* item) {
    if (!PyDict_Check(item))
        return PyError::value_error(
            "each dial target must be a dict: {\"uri\": ...} to dial it as written, or "
            "{\"aor\": ...} to fork to every registered contact over its own flow");
    auto uri = get_optional_str_item(item, "uri");
    if (!uri) return std::move(uri).error();
    auto aor = get_optional_str_item(item, "aor");
    if (!aor) return std::move(aor).error();
    auto next_hop = get_optional_str_item(item, "next_hop");
    if (!next_hop) return std::move(next_hop).error();
    auto headers = optional_headers(item);
    if (!headers) return std::move(headers).error();

    // Giving both uri and aor is refused here instead of being forwarded.
    if (*uri && *aor)
        return PyError::value_error(
            "a dial target names \"uri\" or \"aor\", never both \u2014 korvel reads the aor and "
            "ignores the uri beside it");
    // The uri branch is the only one that carries next_hop.
    if (*uri)
        return DialTarget{
            .address = DialTarget::Uri{.uri = std::move(**uri), .next_hop = std::move(*next_hop)},
            .headers = std::move(*headers)};
    // Neither key given, or both given as None, ends here.
    if (!*aor) return PyError::value_error("a dial target requires a string \"uri\" or \"aor\"");
    // An aor target with a next_hop is refused rather than silently dropping the hop.
    if (*next_hop)
        return PyError::value_error(
            "an aor target takes no \"next_hop\": each of its branches routes over its own "
            "contact's captured flow");
    return DialTarget{.address = DialTarget::Aor{.aor = std::move(**aor)},
                      .headers = std::move(*headers)};
}

PyResult<PyRef> route(PyObject* self, const CallArguments& arguments) {
    auto values =
        convert_arguments<TargetSequence, std::string, OptionalObject>(route_arguments, arguments);
    if (!values) return std::move(values).error();
    auto& [targets, strategy, headers] = *values;

    auto route_targets = Json::array();
    // Targets are read in order, and the first bad one aborts before anything is sent. An empty
    // sequence is not rejected here and goes out as an empty array.
    for (PyObject* item : items_of(targets)) {
        auto target = read_route_target(item);
        if (!target) return std::move(target).error();
        route_targets.push_back(target->to_value());
    }
    HeaderList call_headers;
    if (headers) {
        auto parsed = parse_str_pairs(headers->get(), "headers");
        if (!parsed) return std::move(parsed).error();
        call_headers = std::move(*parsed);
    }

    Json args = {{"targets", std::move(route_targets)}, {"strategy", std::move(strategy)}};
    // The call-level headers key is left out when nothing was given and also when an empty mapping
    // was given.
    if (!call_headers.empty()) args["headers"] = pairs_to_object(call_headers);
    // The awaitable yields the reply's whole result through resolve_to_result.
    return start_verb(self, SipVerb::Route, std::move(args), resolve_to_result);
}

// What the dial reply says, each member falling back to its default when it is missing
// or not of its type.
BodyOutcome dial_outcome(Result<Json> reply, const CallHandle& call) {
    if (!reply) return to_control_error(std::move(reply).error());
    const Json& result = *reply;
    // Returns null when the reply is not an object or lacks the key, so each field below falls
    // back instead of throwing.
    auto member = [&](const char* name) -> const Json* {
        if (!result.is_object()) return nullptr;
        auto found = result.find(name);
        return found == result.end() ? nullptr : &*found;
    };
    // Accepts an unsigned integer up to limit, or a signed one from 0 up to limit. For example,
    // targets 3 is kept and -1 becomes null; timeout 5000000000 exceeds UINT32_MAX and becomes
    // null; 30.5 is not an integer and becomes null.
    auto non_negative = [](const Json* value, std::uint64_t limit) {
        if (value == nullptr) return false;
        if (value->is_number_unsigned()) return value->get<std::uint64_t>() <= limit;
        return value->is_number_integer() && value->get<std::int64_t>() >= 0 &&
               static_cast<std::uint64_t>(value->get<std::int64_t>()) <= limit;
    };
    const Json* channel = member("channel");
    const Json* strategy = member("strategy");
    const Json* targets = member("targets");
    const Json* timeout = member("timeout");
    // A channel that is missing or not a string falls back to the call's own channel id; strategy,
    // targets and timeout fall back to null.
    Json shaped = {
        {"channel", channel && channel->is_string() ? *channel : Json(call.channel())},
        {"strategy", strategy && strategy->is_string() ? *strategy : Json(nullptr)},
        {"targets", non_negative(targets, UINT64_MAX) ? *targets : Json(nullptr)},
        {"timeout", non_negative(timeout, UINT32_MAX) ? *timeout : Json(nullptr)},
    };
    return reply_to_python(Result<Json>(std::move(shaped)));
}

PyResult<PyRef> dial(PyObject* self, const CallArguments& arguments) {
    auto values = convert_arguments<TargetSequence, OptionalText, std::optional<std::uint32_t>,
                                    OptionalObject, OptionalText, OptionalText, OptionalText,
                                    OptionalText, OptionalText>(dial_arguments, arguments);
    if (!values) return std::move(values).error();
    auto& [targets, strategy, timeout, headers, profile, from_uri, from_display,
           p_asserted_identity, privacy] = *values;

    // Fields that need no validation are moved in directly. Strategy, headers and privacy are set
    // below, once each has parsed.
    DialOptions options{.timeout = timeout,
                        .profile = std::move(profile),
                        .from = std::move(from_uri),
                        .from_display = std::move(from_display),
                        .p_asserted_identity = std::move(p_asserted_identity)};
    if (strategy) {
        // An unknown strategy leaves the parse result empty; for example, "round_robin" raises
        // ValueError quoting it.
        options.strategy = DialStrategy::parse(*strategy);
        if (!options.strategy)
            return PyError::value_error(
                std::format("dial strategy must be \"parallel\" or \"sequential\", not {}",
                            quoted_literal(*strategy)));
    }
    if (headers) {
        auto parsed = parse_str_pairs(headers->get(), "headers");
        if (!parsed) return std::move(parsed).error();
        options.headers = std::move(*parsed);
    }
    // parse_privacy is given the method name "dial" along with the optional privacy text; its
    // error is returned unchanged.
    auto parsed_privacy = parse_privacy("dial", privacy);
    if (!parsed_privacy) return std::move(parsed_privacy).error();
    options.privacy = *parsed_privacy;

    // Targets are read after the options, so a bad option is reported before any bad target.
    auto dial_targets = Json::array();
    for (PyObject* item : items_of(targets)) {
        auto target = read_dial_target(item);
        if (!target) return std::move(target).error();
        dial_targets.push_back(target->to_value());
    }

    Json args = {{"targets", std::move(dial_targets)}};
    options.insert_into(args);
    // As in record_start, the lambda holds a copy of the call's handle so that dial_outcome can
    // fall back to the call's channel when the reply arrives.
    return start_verb(self, SipVerb::Dial, std::move(args),
                      [call = call_handle(self)](Result<Json> reply) {
                          return dial_outcome(std::move(reply), *call);
                      });
}

constexpr const char* route_doc =
    "Un-park the call and dial the B-leg through the server's least-cost\n"
    "sequential-failover engine, handing control of the call back to the server.\n\n"
    "``targets`` is a non-empty list of carriers tried cheapest-first, each a bare URI\n"
    "``str`` or a dict with \"uri\" and the optional \"next_hop\", \"headers\", \"timeout\"\n"
    "and \"reroute_after_progress\". A target's timeout bounds the wait for it to show\n"
    "progress (a 101-199 provisional response); a target that has shown progress keeps the\n"
    "call past it, the call then failing with 408, unless it sets\n"
    "\"reroute_after_progress\" to true. That flag must be a ``bool`` (anything else raises\n"
    "``TypeError``) and is sent only when true.\n\n"
    "``strategy`` defaults to \"sequential\"; the server's version 1 supports only\n"
    "sequential or single routing and refuses anything else with the code\n"
    "\"unsupported_verb\". ``headers`` applies to every attempt's B-leg INVITE.\n\n"
    "The result is the reply's object with \"channel\", \"state\" (\"routing\") and\n"
    "\"targets\" (a count). Refusals carry the codes \"bad_request\" (an empty or invalid\n"
    "target list), \"not_found\" (the call is already gone) and \"unsupported_verb\".";

constexpr const char* dial_doc =
    "Ring targets as B-legs while the caller stays unanswered and the application keeps\n"
    "the channel (unlike ``route``, which hands the call back to the server). The first 2xx\n"
    "answers the caller and the pair becomes an ordinary two-leg call; a failure or\n"
    "timeout arrives as a ``DialFailed`` event with the caller still ringing and parked.\n\n"
    "Each target is a dict. ``{\"uri\": ...}`` (with an optional \"next_hop\") is dialed as\n"
    "written and resolved by DNS; ``{\"aor\": ...}`` is forked to every contact registered\n"
    "against that address of record, each branch over that contact's own captured flow --\n"
    "the only way to reach a phone registered over TCP, TLS or WSS behind NAT. Either may\n"
    "carry \"headers\". A bare text target is refused, because it does not say which of the\n"
    "two is meant.\n\n"
    "``strategy`` (\"parallel\" or \"sequential\") and ``timeout`` (seconds) left out take\n"
    "the server's defaults: parallel, 30 s. ``headers`` applies to every branch's INVITE.\n"
    "``profile`` names a configured media profile and anchors both legs through it.\n\n"
    "``from_uri``, ``from_display``, ``p_asserted_identity`` and ``privacy`` present a\n"
    "calling identity of the application's choosing. Without them a B-leg presents the\n"
    "caller's own From, which a carrier may not recognise; a header entry cannot replace\n"
    "it, because From is managed by the server on a B-leg. ``privacy=\"restricted\"``\n"
    "anonymises From and asserts \"Privacy: id\", while ``p_asserted_identity`` keeps the\n"
    "real identity for the trusted next hop (RFC 3323 section 4.1, RFC 3325 section 9.1,\n"
    "TS 24.607).\n\n"
    "Resolves to a dict with \"channel\", \"strategy\", \"targets\" and \"timeout\";\n"
    "\"targets\" counts the branches the server resolved (one address of record registered\n"
    "on three devices counts three). Refusals carry the codes \"not_found\" (the call is\n"
    "gone, or no target yielded a branch), \"invalid_state\" (already answered),\n"
    "\"bad_request\" and \"unsupported_verb\".";

// The route and dial entries are returned singly by route_method and dial_method, each at its own
// place in the class's table.
const PyMethodDef route_definition = method_with_arguments<route, route_arguments>(route_doc);
const PyMethodDef dial_definition = method_with_arguments<dial, dial_arguments>(dial_doc);

}  // namespace

const PyMethodDef& route_method() {
    return route_definition;
}
const PyMethodDef& dial_method() {
    return dial_definition;
}

}  // namespace korvel::control::python
