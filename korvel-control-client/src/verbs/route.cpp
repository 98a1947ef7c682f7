/*
 * Builds a route target's JSON value: a bare URI string when no option is set, otherwise an object
 * holding the URI and each set option.
 */
#include "korvel/control/verbs/route.hpp"

namespace korvel::control {

Json RouteTarget::to_value() const {
    if (!next_hop && headers.empty() && !timeout && !reroute_after_progress) return Json(uri);
    Json value = Json::object();
    value["uri"] = uri;
    if (next_hop) value["next_hop"] = *next_hop;
    if (!headers.empty()) value["headers"] = pairs_to_object(headers);
    if (timeout) value["timeout"] = *timeout;
    if (reroute_after_progress) value["reroute_after_progress"] = true;
    return value;
}

}  // namespace korvel::control
