#include "module/module_classes.hpp"

#include <array>

#include "call/call.hpp"
#include "classes/control_client.hpp"
#include "classes/control_server.hpp"

namespace korvel::control::python {

namespace {

// ControlClient, ControlServer and Call, in that order, each with its type-object cell.
constexpr std::array<ModuleClass, 3> classes{{
    {"ControlClient", control_client_type_object},
    {"ControlServer", control_server_type_object},
    {"Call", call_type_object},
}};

}  // namespace

std::span<const ModuleClass> module_classes() {
    return classes;
}

}  // namespace korvel::control::python
