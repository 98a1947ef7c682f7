/*
 * Maps each SIP verb to its wire name by indexing a table of names with the verb's enum value.
 */
#include <array>

#include "korvel/control/verbs/sip_verb.hpp"

namespace korvel::control {

namespace {

constexpr std::array<std::string_view, sip_verb_count> wire_names{
    "originate",    "answer",       "ring",         "progress",      "reject",       "hangup",
    "refer",        "accept_refer", "reject_refer", "bridge",        "unbridge",     "replace_peer",
    "route",        "dial",         "set_header",   "remove_header", "get_header",   "play",
    "stop",         "dtmf",         "hold",         "unhold",        "stream_start", "stream_stop",
    "record_start", "record_stop",
};

// Ties the table's length to the verbs: RecordStop must be the last verb, so its index is the
// table's last position and no verb indexes past the end.
static_assert(static_cast<std::size_t>(SipVerb::RecordStop) + 1 == sip_verb_count);

}  // namespace

std::string_view wire_name(SipVerb verb) {
    return wire_names[static_cast<std::size_t>(verb)];
}

}  // namespace korvel::control
