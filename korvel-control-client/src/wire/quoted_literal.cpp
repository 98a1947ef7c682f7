#include "korvel/control/wire/quoted_literal.hpp"

#include <array>
#include <cstdint>
#include <format>
#include <utility>

namespace korvel::control {
namespace {

constexpr char32_t replacement_character = 0xFFFD;
constexpr char32_t malformed = 0xFFFFFFFF;

// Decodes one UTF-8 sequence at `at`, advancing it; a malformed sequence yields `malformed`
// and consumes one byte.
char32_t next_code_point(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        ++at;
        return malformed;
    }
    if (at + length > text.size()) {
        ++at;
        return malformed;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) {
            ++at;
            return malformed;
        }
        value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++at;
        return malformed;
    }
    at += length;
    return value;
}

// Characters that would be invisible, would change the layout of the message, or would
// attach to the quote before them.
constexpr std::array<std::pair<char32_t, char32_t>, 25> escaped_ranges{{
    {0x0000, 0x001F},     // C0 controls
    {0x007F, 0x009F},     // DEL and C1 controls
    {0x00AD, 0x00AD},     // soft hyphen
    {0x0300, 0x036F},     // combining diacritical marks
    {0x0483, 0x0489},     // combining Cyrillic marks
    {0x0591, 0x05BD},     // Hebrew points
    {0x0600, 0x0605},     // Arabic format characters
    {0x061C, 0x061C},     // Arabic letter mark
    {0x064B, 0x065F},     // Arabic marks
    {0x180E, 0x180E},     // Mongolian vowel separator
    {0x1AB0, 0x1AFF},     // combining diacritical marks extended
    {0x1DC0, 0x1DFF},     // combining diacritical marks supplement
    {0x200B, 0x200F},     // zero-width characters and direction marks
    {0x2028, 0x202E},     // line and paragraph separators, embeddings
    {0x2060, 0x206F},     // word joiner and invisible operators
    {0x20D0, 0x20FF},     // combining marks for symbols
    {0xFE00, 0xFE0F},     // variation selectors
    {0xFE20, 0xFE2F},     // combining half marks
    {0xFEFF, 0xFEFF},     // byte order mark
    {0xFFF9, 0xFFFB},     // interlinear annotation
    {0xFFFE, 0xFFFF},     // noncharacters
    {0xE000, 0xF8FF},     // private use
    {0xE0000, 0xE007F},   // tags
    {0xE0100, 0xE01EF},   // variation selectors supplement
    {0xF0000, 0x10FFFF},  // supplementary private use
}};

bool needs_escape(char32_t c) {
    for (const auto& [first, last] : escaped_ranges)
        if (c >= first && c <= last) return true;
    return false;
}

}  // namespace

std::string quoted_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = at;
        const char32_t c = next_code_point(text, at);
        switch (c) {
            case U'"':
                out += "\\\"";
                continue;
            case U'\\':
                out += "\\\\";
                continue;
            case U'\0':
                out += "\\0";
                continue;
            case U'\t':
                out += "\\t";
                continue;
            case U'\n':
                out += "\\n";
                continue;
            case U'\r':
                out += "\\r";
                continue;
            default:
                break;
        }
        if (c == malformed)
            out += std::format("\\u{{{:x}}}", static_cast<std::uint32_t>(replacement_character));
        else if (needs_escape(c))
            out += std::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else
            out.append(text.substr(start, at - start));
    }
    out += '"';
    return out;
}

}  // namespace korvel::control
