/*
 * Maps the recording direction and channel-count options to and from their lowercase wire names,
 * and turns a set of recording options into a JSON argument object. Parsing tries each wire name
 * in turn with ASCII case folded, so "Stereo" reads as Stereo; to_args writes only the options
 * that are set.
 */
#include "korvel/control/verbs/recording.hpp"

#include "verbs/ascii_case.hpp"

namespace korvel::control {

// Text that matches no wire name gives nullopt.
std::optional<RecordDirection> RecordDirection::parse(std::string_view text) {
    for (Value value : {Ingress, Egress, Both}) {
        if (equals_ascii_folded(text, RecordDirection(value).wire_name())) return value;
    }
    return std::nullopt;
}

std::string_view RecordDirection::wire_name() const {
    switch (value_) {
        case Ingress:
            return "ingress";
        case Egress:
            return "egress";
        case Both:
            return "both";
    }
    // Reached only for a value outside the enum's named ones; it falls back to the first name.
    return "ingress";
}

std::optional<AudioChannels> AudioChannels::parse(std::string_view text) {
    for (Value value : {Mono, Stereo}) {
        if (equals_ascii_folded(text, AudioChannels(value).wire_name())) return value;
    }
    return std::nullopt;
}

std::string_view AudioChannels::wire_name() const {
    switch (value_) {
        case Mono:
            return "mono";
        case Stereo:
            return "stereo";
    }
    return "mono";
}

Json RecordOptions::to_args() const {
    Json args = Json::object();
    if (direction) args["direction"] = direction->wire_name();
    if (channels) args["channels"] = channels->wire_name();
    if (max_duration_ms) args["max_duration_ms"] = *max_duration_ms;
    if (silence_ms) args["silence_ms"] = *silence_ms;
    if (path) args["path"] = *path;
    return args;
}

}  // namespace korvel::control
