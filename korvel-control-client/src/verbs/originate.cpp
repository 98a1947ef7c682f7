/*
 * Writes originate requests into JSON command arguments. OriginateMedia sets one media plan:
 * anchored media flagged by media true with an optional profile and ws_uri, an SDP offer, or a
 * body with its content type. Refresher matches its wire words ignoring ASCII case, and the
 * options types add only what is set.
 */
#include "korvel/control/verbs/originate.hpp"

#include "verbs/ascii_case.hpp"

namespace korvel::control {

namespace {

struct MediaPlanWriter {
    Json& args;

    void operator()(const OriginateMedia::Anchored& plan) const {
        args["media"] = true;
        if (plan.profile) args["profile"] = *plan.profile;
        if (plan.ws_uri) args["ws_uri"] = *plan.ws_uri;
    }
    void operator()(const OriginateMedia::Sdp& plan) const { args["sdp"] = plan.offer; }
    void operator()(const OriginateMedia::Body& plan) const {
        args["body"] = plan.body;
        args["content_type"] = plan.content_type;
    }
};

}  // namespace

void OriginateMedia::insert_into(Json& args) const {
    std::visit(MediaPlanWriter{args}, plan);
}

std::optional<Refresher> Refresher::parse(std::string_view text) {
    for (Value value : {Uac, Uas, B2bua}) {
        // "UAC" and "B2BUA" parse as well as the lower-case words.
        if (equals_ascii_folded(text, Refresher(value).wire_name())) return value;
    }
    return std::nullopt;
}

std::string_view Refresher::wire_name() const {
    switch (value_) {
        case Uac:
            return "uac";
        case Uas:
            return "uas";
        case B2bua:
            return "b2bua";
    }
    // Fallback for a value outside the three enumerators.
    return "uac";
}

Json SessionTimer::to_value() const {
    Json value = Json::object();
    if (expires) value["expires"] = *expires;
    if (min_se) value["min_se"] = *min_se;
    if (refresher) value["refresher"] = refresher->wire_name();
    return value;
}

void OriginateOptions::insert_into(Json& args) const {
    if (from) args["from"] = *from;
    if (from_display) args["from_display"] = *from_display;
    if (to_display) args["to_display"] = *to_display;
    if (next_hop) args["next_hop"] = *next_hop;
    if (p_asserted_identity) args["p_asserted_identity"] = *p_asserted_identity;
    if (on_lost) args["on_lost"] = *on_lost;
    if (privacy) args["privacy"] = privacy->wire_name();
    if (timeout) args["timeout"] = *timeout;
    // Empty headers or vars are left out rather than sent as empty objects.
    if (!headers.empty()) args["headers"] = pairs_to_object(headers);
    if (!vars.empty()) args["vars"] = pairs_to_object(vars);
    // An engaged session timer with nothing set is still sent, as an empty object.
    if (session_timer) args["session_timer"] = session_timer->to_value();
}

}  // namespace korvel::control
