#pragma once
// Offending values quoted in messages: the text in double quotes, with string-literal escapes.

#include <string>
#include <string_view>

namespace korvel::control {

// `"` and `\` take a backslash; NUL, tab, line feed and carriage return are written \0, \t,
// \n and \r; other control, invisible or combining characters are written \u{hex}. Bytes
// that are not UTF-8 are written as the replacement character, escaped.
std::string quoted_literal(std::string_view text);

}  // namespace korvel::control
