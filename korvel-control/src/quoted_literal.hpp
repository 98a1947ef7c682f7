#pragma once
// Offending values quoted in messages and in repr. The rendering is the protocol client's,
// so that both layers quote alike; it is defined there.

#include <string>
#include <string_view>

namespace korvel::control {

std::string quoted_literal(std::string_view text);

}  // namespace korvel::control
