#pragma once
// SIP header fields, or channel variables, in the order the caller gave them.

#include <string>
#include <utility>
#include <vector>

#include "korvel/control/wire/json.hpp"

namespace korvel::control {

// (name, value) pairs. An empty list means none were given and is never written.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One member per distinct name; a later pair replaces an earlier one of the same name.
Json pairs_to_object(const HeaderList& pairs);

}  // namespace korvel::control
