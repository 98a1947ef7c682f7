#pragma once
// Wire words that callers may write in any ASCII case.

#include <cstddef>
#include <string_view>

namespace korvel::control {

// True when text equals the lower-case word once its capitals A to Z are lowered. Every other
// byte, those of non-ASCII letters included, must match as it stands, and nothing is trimmed.
constexpr bool equals_ascii_folded(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_word[i]) return false;
    }
    return true;
}

}  // namespace korvel::control
