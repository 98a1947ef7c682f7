// Recording a call's audio to a file on the server.

#include <array>
#include <format>

#include "call/call_methods.hpp"
#include "convert/control_error.hpp"
#include "convert/json_conversion.hpp"
#include "convert/signature_entry.hpp"
#include "korvel/control/verbs/recording.hpp"
#include "korvel/control/wire/quoted_literal.hpp"
#include "korvel/control/wire/replies.hpp"

namespace korvel::control::python {

namespace {

using OptionalText = std::optional<std::string>;
using OptionalCount = std::optional<std::uint64_t>;

// Every option is optional. Direction and channels arrive as text and are parsed into their types
// inside record_start.
constexpr auto record_start_arguments =
    describe_arguments(call_class_name, "record_start", optional("direction"), optional("channels"),
                       optional("max_duration_ms"), optional("silence_ms"), optional("path"));
constexpr auto record_stop_arguments =
    describe_arguments(call_class_name, "record_stop", optional("recording_id"));

// {"channel", "recording_id"}: the reply's texts, or this call's channel id and null.
BodyOutcome recording_outcome(Result<Json> reply, const CallHandle& call) {
    // An error reply becomes a control error without being reshaped.
    if (!reply) return to_control_error(std::move(reply).error());
    // A missing or non-string recording_id becomes null in the result rather than an error.
    auto recording_id = reply_string_member(*reply, "recording_id");
    // For example, the reply {"recording_id": "r1"} with no "channel" yields {"channel": <this
    // call's channel id>, "recording_id": "r1"}.
    Json shaped = {
        {"channel", reply_string_member(*reply, "channel").value_or(call.channel())},
        {"recording_id", recording_id ? Json(std::move(*recording_id)) : Json(nullptr)},
    };
    // The shaped object is wrapped as a successful Result, so reply_to_python converts it like any
    // reply result.
    return reply_to_python(Result<Json>(std::move(shaped)));
}

PyResult<PyRef> record_start(PyObject* self, const CallArguments& arguments) {
    auto values =
        convert_arguments<OptionalText, OptionalText, OptionalCount, OptionalCount, OptionalText>(
            record_start_arguments, arguments);
    if (!values) return std::move(values).error();
    auto& [direction, channels, max_duration_ms, silence_ms, path] = *values;
    // The numeric stop conditions and the path go in as given. Direction and channels are set
    // below, only after they parse.
    RecordOptions options{
        .max_duration_ms = max_duration_ms, .silence_ms = silence_ms, .path = std::move(path)};
    if (direction) {
        // An unknown direction text leaves the parse result empty; for example, "in" raises
        // ValueError naming the quoted text, and nothing is sent.
        options.direction = RecordDirection::parse(*direction);
        if (!options.direction)
            return PyError::value_error(
                std::format("record direction must be \"ingress\", \"egress\" or \"both\", not {}",
                            quoted_literal(*direction)));
    }
    if (channels) {
        options.channels = AudioChannels::parse(*channels);
        if (!options.channels)
            return PyError::value_error(
                std::format("record channels must be \"mono\" or \"stereo\", not {}",
                            quoted_literal(*channels)));
    }
    // The lambda holds a copy of the call's shared handle, so the handle outlives the request. The
    // call's channel id is read only when the reply comes.
    return start_verb(self, SipVerb::RecordStart, options.to_args(),
                      [call = call_handle(self)](Result<Json> reply) {
                          return recording_outcome(std::move(reply), *call);
                      });
}

PyResult<PyRef> record_stop(PyObject* self, const CallArguments& arguments) {
    auto values = convert_arguments<OptionalText>(record_stop_arguments, arguments);
    if (!values) return std::move(values).error();
    auto args = Json::object();
    // Without a recording_id, the args stay an empty object.
    set_if_given(args, "recording_id", std::get<0>(*values));
    return start_verb(self, SipVerb::RecordStop, std::move(args));
}

constexpr const char* record_start_doc =
    "Record this call's decoded audio to a wav file; returns ``{\"channel\",\n"
    "\"recording_id\"}``.\n\n"
    "The ``recording_id`` is what a later ``record_stop()`` addresses and what the\n"
    "``RecordingFinished`` event carries. The reply is not the file: ``RecordingFinished``\n"
    "fires when the file is closed and names its path, and an application that sends the\n"
    "audio on must wait for it, since acting on the reply races a half-written file.\n\n"
    "``direction`` is \"ingress\" (the default: what the parties sent, which is what a\n"
    "recorded message is), \"egress\" or \"both\"; ``channels`` is \"mono\" (the default) or\n"
    "\"stereo\". ``max_duration_ms`` and ``silence_ms`` are the two stop conditions a\n"
    "voicemail greeting announces, evaluated by the media engine; each one left out takes\n"
    "the server's own default.\n\n"
    "This is not SIPREC, which hands a recording server its own leg: it writes a file and\n"
    "works on a single-leg, engine-terminated call such as a voicemail box. Only the\n"
    "korvel-rtp media backend supports it: with the rtpengine or rtpproxy backends the\n"
    "server refuses with the code \"unsupported_verb\", and a call with no anchored media\n"
    "session is refused with \"not_found\".";

constexpr const char* record_stop_doc =
    "Stop the recording named by ``recording_id``, or every recording on this call when it\n"
    "is left out.\n\n"
    "Resolves once the engine has accepted the stop; the file is not closed yet.\n"
    "``RecordingFinished`` says when it is, and carries the path and the reason: \"stopped\",\n"
    "\"max_duration\", \"silence\", \"call_ended\" or \"error\".";

// The two recording methods in table order.
const std::array<PyMethodDef, 2> methods{{
    method_with_arguments<record_start, record_start_arguments>(record_start_doc),
    method_with_arguments<record_stop, record_stop_arguments>(record_stop_doc),
}};

}  // namespace

std::span<const PyMethodDef> recording_methods() {
    return methods;
}

}  // namespace korvel::control::python
