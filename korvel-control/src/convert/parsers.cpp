/*
 * Turns loosely typed Python arguments into originate and dial records: privacy words, optional
 * str items of a dict, the single media plan, str-to-str pairs and session-timer dicts. Each
 * function returns its record, or a PyError at the first value it refuses, and none keeps state
 * between calls.
 */
#include "convert/parsers.hpp"

#include <format>

#include "convert/dict_items.hpp"
#include "convert/extract.hpp"
#include "korvel/control/wire/quoted_literal.hpp"

namespace korvel::control::python {

namespace {

constexpr const char* two_media_plans =
    "originate takes exactly one media plan: media=True, sdp=... or body=... (content_type "
    "goes with body)";
constexpr const char* no_media_plan =
    "originate needs a media plan: media=True (korvel anchors the leg), sdp=... or body=...";
constexpr const char* anchoring_options_without_anchor =
    "originate profile and ws_uri go with media=True, where korvel anchors the leg";

}  // namespace

PyResult<std::optional<Privacy>> parse_privacy(std::string_view context,
                                               const std::optional<std::string>& privacy) {
    // A privacy not given is not an error; it gives an empty optional.
    if (!privacy) return std::optional<Privacy>();
    if (auto parsed = Privacy::parse(*privacy)) return parsed;
    // The refused text goes through quoted_literal, so the message quotes it the same way the
    // protocol client does.
    return PyError::value_error(
        std::format("{} privacy must be \"allowed\" or \"restricted\", not {}", context,
                    quoted_literal(*privacy)));
}

PyResult<std::optional<std::string>> get_optional_str_item(PyObject* dict, std::string_view key) {
    auto key_object =
        PyRef::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
    if (!key_object) return PyError::fetch();
    PyObject* raw_value = nullptr;
    // PyDict_GetItemRef returns -1 only on error. For a missing key it returns 0 with raw_value
    // null, which steal keeps as an empty ref and extract_optional reads as not given.
    if (PyDict_GetItemRef(dict, key_object.get(), &raw_value) < 0) return PyError::fetch();
    auto value = PyRef::steal(raw_value);
    return extract_optional<std::optional<std::string>>(value.get());
}

PyResult<OriginateMedia> parse_media_plan(bool media, std::optional<std::string> profile,
                                          std::optional<std::string> ws_uri,
                                          std::optional<std::string> sdp,
                                          std::optional<std::string> body,
                                          std::optional<std::string> content_type) {
    if (media) {
        // media=True excludes sdp, body and content_type alike, while profile and ws_uri belong to
        // this plan only.
        if (sdp || body || content_type) return PyError::value_error(two_media_plans);
        return OriginateMedia{
            OriginateMedia::Anchored{.profile = std::move(profile), .ws_uri = std::move(ws_uri)}};
    }
    if (!sdp && !body) return PyError::value_error(no_media_plan);
    // content_type counts as part of the body plan, so sdp together with content_type is refused
    // as two plans.
    if (sdp && (body || content_type)) return PyError::value_error(two_media_plans);
    // With media false, profile or ws_uri beside a valid sdp or body is refused, because only the
    // anchored plan uses them.
    if (profile || ws_uri) return PyError::value_error(anchoring_options_without_anchor);
    if (sdp) return OriginateMedia{OriginateMedia::Sdp{.offer = std::move(*sdp)}};
    // A body given without content_type falls back to application/sdp.
    return OriginateMedia{OriginateMedia::Body{
        .body = std::move(*body),
        .content_type = content_type ? std::move(*content_type) : "application/sdp"}};
}

PyResult<HeaderList> parse_str_pairs(PyObject* object, std::string_view name) {
    if (!PyDict_Check(object))
        return PyError::value_error(std::format("{} must be a dict of str -> str", name));
    HeaderList pairs;
    // Pairs keep the order dict_items gives. The first key or value that is not a str ends the
    // parse with its extract error, and no partial list is returned.
    for (const auto& [key, value] : dict_items(object)) {
        auto key_text = extract<std::string>(key.get());
        if (!key_text) return std::move(key_text).error();
        auto value_text = extract<std::string>(value.get());
        if (!value_text) return std::move(value_text).error();
        pairs.emplace_back(std::move(*key_text), std::move(*value_text));
    }
    return pairs;
}

PyResult<SessionTimer> parse_session_timer(PyObject* object) {
    if (!PyDict_Check(object))
        return PyError::type_error(
            "session_timer must be a dict: {\"expires\", \"min_se\", \"refresher\"}");
    SessionTimer timer;
    // Keys left out keep the values a default-constructed SessionTimer holds.
    for (const auto& [key, value] : dict_items(object)) {
        auto key_text = extract<std::string>(key.get());
        if (!key_text) return std::move(key_text).error();
        if (*key_text == "expires" || *key_text == "min_se") {
            // expires and min_se share one conversion, which then lands on the field the key
            // names.
            auto seconds = extract<std::uint32_t>(value.get());
            if (!seconds) return std::move(seconds).error();
            (*key_text == "expires" ? timer.expires : timer.min_se) = *seconds;
        } else if (*key_text == "refresher") {
            auto text = extract<std::string>(value.get());
            if (!text) return std::move(text).error();
            auto refresher = Refresher::parse(*text);
            if (!refresher)
                return PyError::value_error(std::format(
                    "session_timer refresher must be \"uac\", \"uas\" or \"b2bua\", not {}",
                    quoted_literal(*text)));
            timer.refresher = *refresher;
        } else {
            // Any other key is refused rather than ignored, so a misspelt name fails at the call.
            return PyError::value_error(
                std::format("session_timer takes expires, min_se and refresher, not {}",
                            quoted_literal(*key_text)));
        }
    }
    return timer;
}

}  // namespace korvel::control::python
