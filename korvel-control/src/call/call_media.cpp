// The A-leg's media: announcements, DTMF, hold, and the WebSocket audio tee.

#include <array>

#include "call/call_methods.hpp"
#include "convert/control_error.hpp"
#include "convert/signature_entry.hpp"
#include "korvel/control/verbs/media.hpp"

namespace korvel::control::python {

namespace {

using Text = std::string;
using OptionalText = std::optional<std::string>;
using OptionalCount = std::optional<std::uint64_t>;

// All seven are optional in the descriptor. The rule that exactly one of file, db_id or blob is
// given is checked in play itself.
constexpr auto play_arguments = describe_arguments(
    call_class_name, "play", optional("file"), optional("db_id"), optional("blob"),
    optional("repeat"), optional("start_ms"), optional("duration_ms"), optional("to_tag"));
constexpr auto play_file_arguments =
    describe_arguments(call_class_name, "play_file", required("file"));
constexpr auto dtmf_arguments =
    describe_arguments(call_class_name, "dtmf", required("digits"), optional("duration_ms"),
                       optional("volume_dbm0"), optional("pause_ms"), optional("to_tag"));
constexpr auto stream_start_arguments =
    describe_arguments(call_class_name, "stream_start", required("ws_uri"), optional("direction"),
                       optional("channels"));

constexpr auto stop_arguments = describe_arguments(call_class_name, "stop");
constexpr auto hold_arguments = describe_arguments(call_class_name, "hold");
constexpr auto unhold_arguments = describe_arguments(call_class_name, "unhold");
constexpr auto stream_stop_arguments = describe_arguments(call_class_name, "stream_stop");

// The source and the options are written into one JSON object, which becomes the Play verb's args;
// the reply resolves to None.
PyResult<PyRef> start_play(PyObject* self, const PlaySource& source, const PlayOptions& options) {
    auto args = Json::object();
    source.insert_into(args);
    options.insert_into(args);
    return start_verb(self, SipVerb::Play, std::move(args));
}

PyResult<PyRef> play(PyObject* self, const CallArguments& arguments) {
    // The template types follow play_arguments position by position: file text, db_id count, blob
    // bytes, then repeat, start_ms and duration_ms as unsigned counts, and to_tag text.
    auto values =
        convert_arguments<OptionalText, OptionalCount, std::optional<Bytes>, OptionalCount,
                          OptionalCount, OptionalCount, OptionalText>(play_arguments, arguments);
    if (!values) return std::move(values).error();
    auto& [file, db_id, blob, repeat, start_ms, duration_ms, to_tag] = *values;
    // Counts the sources given. For example, file and blob together sum to 2 and raise ValueError,
    // and none at all sums to 0 and raises the same error.
    if (int{file.has_value()} + int{db_id.has_value()} + int{blob.has_value()} != 1)
        return PyError::value_error(
            "play requires exactly one of file (str), db_id (int), or blob (bytes)");
    // After the check above, exactly one source is set, so reaching the last branch means blob
    // holds a value.
    PlaySource source = file    ? PlaySource{PlaySource::File{std::move(*file)}}
                        : db_id ? PlaySource{PlaySource::DbId{*db_id}}
                                : PlaySource{PlaySource::Blob{std::move(*blob)}};
    return start_play(self, std::move(source),
                      PlayOptions{.repeat = repeat,
                                  .start_ms = start_ms,
                                  .duration_ms = duration_ms,
                                  .to_tag = std::move(to_tag)});
}

PyResult<PyRef> play_file(PyObject* self, const CallArguments& arguments) {
    auto values = convert_arguments<Text>(play_file_arguments, arguments);
    if (!values) return std::move(values).error();
    // A default PlayOptions carries no repeat, offsets or to_tag, so play_file differs from play
    // only in requiring the file.
    return start_play(self, PlaySource{PlaySource::File{std::move(std::get<0>(*values))}},
                      PlayOptions{});
}

// Stop, like hold, unhold and stream_stop, sends an empty JSON object and resolves to None.
PyResult<PyRef> stop(PyObject* self) {
    return start_verb(self, SipVerb::Stop, Json::object());
}

PyResult<PyRef> dtmf(PyObject* self, const CallArguments& arguments) {
    // volume_dbm0 is the only option converted as a signed integer; the other numeric options are
    // unsigned counts.
    auto values = convert_arguments<Text, OptionalCount, std::optional<std::int64_t>, OptionalCount,
                                    OptionalText>(dtmf_arguments, arguments);
    if (!values) return std::move(values).error();
    auto& [digits, duration_ms, volume_dbm0, pause_ms, to_tag] = *values;
    // The digits are always sent; DtmfOptions::insert_into then adds whichever optional tone
    // settings were given.
    Json args = {{"digits", std::move(digits)}};
    DtmfOptions{.duration_ms = duration_ms,
                .volume_dbm0 = volume_dbm0,
                .pause_ms = pause_ms,
                .to_tag = std::move(to_tag)}
        .insert_into(args);
    return start_verb(self, SipVerb::Dtmf, std::move(args));
}

PyResult<PyRef> hold(PyObject* self) {
    return start_verb(self, SipVerb::Hold, Json::object());
}

PyResult<PyRef> unhold(PyObject* self) {
    return start_verb(self, SipVerb::Unhold, Json::object());
}

PyResult<PyRef> stream_start(PyObject* self, const CallArguments& arguments) {
    // Channels is converted as a std::uint8_t. The direction text is passed on unchecked here,
    // which leaves its validation to the server.
    auto values = convert_arguments<Text, OptionalText, std::optional<std::uint8_t>>(
        stream_start_arguments, arguments);
    if (!values) return std::move(values).error();
    auto& [ws_uri, direction, channels] = *values;
    Json args = {{"ws_uri", std::move(ws_uri)}};
    // set_if_given writes a key only when the option was given, so an omitted direction or
    // channels never appears in the frame.
    set_if_given(args, "direction", direction);
    set_if_given(args, "channels", channels);
    return start_verb(self, SipVerb::StreamStart, std::move(args));
}

PyResult<PyRef> stream_stop(PyObject* self) {
    return start_verb(self, SipVerb::StreamStop, Json::object());
}

constexpr const char* play_doc =
    "Play an announcement on the A-leg media, fire-and-forget: the awaitable resolves on\n"
    "the server's reply, and ``PlayStarted`` and ``PlayFinished`` follow as events.\n\n"
    "Pass exactly one of ``file`` (str), ``db_id`` (int) or ``blob`` (bytes, base64-encoded\n"
    "on the wire). ``repeat``, ``start_ms``, ``duration_ms`` and ``to_tag`` shape the\n"
    "playback. On a call with no anchored media session the server refuses with the code\n"
    "\"not_found\".";

constexpr const char* dtmf_doc =
    "Inject DTMF digits toward the A-leg, fire-and-forget. The optional ``duration_ms``,\n"
    "``volume_dbm0``, ``pause_ms`` and ``to_tag`` shape the tones.";

constexpr const char* stream_start_doc =
    "Attach a WebSocket audio tee that streams a copy of the call's audio to ``ws_uri``.\n\n"
    "``direction`` is \"both\" (the default), \"caller\" or \"callee\"; ``channels`` is 1\n"
    "(mono) or 2 (stereo). Only the korvel-rtp media backend supports it: with the\n"
    "rtpengine or rtpproxy backends the server refuses with the code \"unsupported_verb\".";

// The eight media methods in table order. Entries built with method_without_arguments take no
// parameters.
const std::array<PyMethodDef, 8> methods{{
    method_with_arguments<play, play_arguments>(play_doc),
    method_with_arguments<play_file, play_file_arguments>(
        "Convenience for `play(file=...)` with default options."),
    method_without_arguments<stop, stop_arguments>(
        "Stop the announcement currently playing on the A-leg media."),
    method_with_arguments<dtmf, dtmf_arguments>(dtmf_doc),
    method_without_arguments<hold, hold_arguments>("Hold the A-leg media via silence."),
    method_without_arguments<unhold, unhold_arguments>("Resume the A-leg media after a `hold`."),
    method_with_arguments<stream_start, stream_start_arguments>(stream_start_doc),
    method_without_arguments<stream_stop, stream_stop_arguments>(
        "Detach the WebSocket audio tee (idempotent on korvel-rtp)."),
}};

}  // namespace

std::span<const PyMethodDef> media_methods() {
    return methods;
}

}  // namespace korvel::control::python
