/*
 * Converts dial enums to and from wire words and writes dial targets and options into JSON command
 * arguments. Each parse tries every enumerator's wire_name in turn. A target becomes a string or
 * an object, and insert_into adds only the options that are set.
 */
#include "korvel/control/verbs/dial.hpp"

#include "verbs/ascii_case.hpp"

namespace korvel::control {

std::optional<DialStrategy> DialStrategy::parse(std::string_view text) {
    for (Value value : {Parallel, Sequential}) {
        // Matching ignores ASCII case, so "Parallel" parses; Privacy::parse below needs the exact
        // lower-case word.
        if (equals_ascii_folded(text, DialStrategy(value).wire_name())) return value;
    }
    return std::nullopt;
}

std::string_view DialStrategy::wire_name() const {
    switch (value_) {
        case Parallel:
            return "parallel";
        case Sequential:
            return "sequential";
    }
    return "parallel";
}

std::optional<Privacy> Privacy::parse(std::string_view text) {
    for (Value value : {Allowed, Restricted}) {
        if (text == Privacy(value).wire_name()) return value;
    }
    return std::nullopt;
}

std::string_view Privacy::wire_name() const {
    switch (value_) {
        case Allowed:
            return "allowed";
        case Restricted:
            return "restricted";
    }
    return "allowed";
}

namespace {

struct DialAddressWriter {
    Json& value;

    void operator()(const DialTarget::Uri& target) const {
        value["uri"] = target.uri;
        if (target.next_hop) value["next_hop"] = *target.next_hop;
    }
    void operator()(const DialTarget::Aor& target) const { value["aor"] = target.aor; }
};

}  // namespace

Json DialTarget::to_value() const {
    // A URI with no next hop and no headers is sent as a bare JSON string. Any other target
    // becomes an object with uri or aor, plus headers when present.
    if (const auto* target = std::get_if<Uri>(&address);
        target && !target->next_hop && headers.empty()) {
        return Json(target->uri);
    }
    Json value = Json::object();
    std::visit(DialAddressWriter{value}, address);
    if (!headers.empty()) value["headers"] = pairs_to_object(headers);
    return value;
}

// Set options overwrite keys of the same name already in args, and unset ones leave args as it
// was.
void DialOptions::insert_into(Json& args) const {
    if (strategy) args["strategy"] = strategy->wire_name();
    if (timeout) args["timeout"] = *timeout;
    if (!headers.empty()) args["headers"] = pairs_to_object(headers);
    if (profile) args["profile"] = *profile;
    if (from) args["from"] = *from;
    if (from_display) args["from_display"] = *from_display;
    if (p_asserted_identity) args["p_asserted_identity"] = *p_asserted_identity;
    if (privacy) args["privacy"] = privacy->wire_name();
}

}  // namespace korvel::control
