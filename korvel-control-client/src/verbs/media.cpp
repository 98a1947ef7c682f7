/*
 * Writes playback and DTMF requests into JSON command arguments. PlaySource sets file, db_id or
 * blob according to the alternative it holds, with a blob's bytes base64-encoded. Each options
 * type adds only the fields that are set.
 */
#include "korvel/control/verbs/media.hpp"

#include <cstddef>
#include <string_view>

namespace korvel::control {

namespace {

// RFC 4648 standard alphabet with "=" padding and no line breaks.
std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Four characters are produced per started group of three bytes, so 5 bytes reserve 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Each full group of three bytes is packed into 24 bits, then read as four 6-bit alphabet
        // indices.
        const std::uint32_t group =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        text += alphabet[(group >> 18) & 0x3f];
        text += alphabet[(group >> 12) & 0x3f];
        text += alphabet[(group >> 6) & 0x3f];
        text += alphabet[group & 0x3f];
    }
    // After the full groups, 0, 1 or 2 bytes remain.
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return text;
    // Bytes past the end count as zero. One leftover byte yields two characters and "==", and two
    // leftover bytes yield three characters and "=".
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
    text += alphabet[(group >> 18) & 0x3f];
    text += alphabet[(group >> 12) & 0x3f];
    text += rest == 2 ? alphabet[(group >> 6) & 0x3f] : '=';
    text += '=';
    return text;
}

struct PlaySourceWriter {
    Json& args;

    void operator()(const PlaySource::File& file) const { args["file"] = file.name; }
    void operator()(const PlaySource::DbId& db_id) const { args["db_id"] = db_id.id; }
    void operator()(const PlaySource::Blob& blob) const {
        args["blob"] = base64_encode(blob.bytes);
    }
};

}  // namespace

void PlaySource::insert_into(Json& args) const {
    std::visit(PlaySourceWriter{args}, source);
}

void PlayOptions::insert_into(Json& args) const {
    if (repeat) args["repeat"] = *repeat;
    if (start_ms) args["start_ms"] = *start_ms;
    if (duration_ms) args["duration_ms"] = *duration_ms;
    if (to_tag) args["to_tag"] = *to_tag;
}

void DtmfOptions::insert_into(Json& args) const {
    if (duration_ms) args["duration_ms"] = *duration_ms;
    if (volume_dbm0) args["volume_dbm0"] = *volume_dbm0;
    if (pause_ms) args["pause_ms"] = *pause_ms;
    if (to_tag) args["to_tag"] = *to_tag;
}

}  // namespace korvel::control
