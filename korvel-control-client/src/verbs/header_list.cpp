/*
 * Turns header pairs into a JSON object in which a repeated name keeps its last value.
 */
#include "korvel/control/verbs/header_list.hpp"

namespace korvel::control {

Json pairs_to_object(const HeaderList& pairs) {
    Json object = Json::object();
    for (const auto& [name, value] : pairs) object[name] = value;
    return object;
}

}  // namespace korvel::control
