/*
 * Counts per thread how deeply calls into the module nest, so only the outermost entry of an
 * attached thread drains the references that unattached threads queued; also reports the faults
 * that the trampolines catch.
 */
#include "capi/entry.hpp"

#include <cstdio>
#include <cstdlib>

namespace korvel::control::python {

namespace {

thread_local int module_nesting = 0;

}  // namespace

ModuleEntry::ModuleEntry() {
    if (module_nesting++ == 0 && thread_is_attached()) drain_pending_releases();
}

ModuleEntry::~ModuleEntry() {
    --module_nesting;
}

namespace detail {

void restore_internal_fault(const char* message) {
    PyError::internal_fault(message).restore();
}

void abort_at_boundary() noexcept {
    std::fputs(
        "korvel_control: an uncaught fault reached the boundary between the module and the "
        "Python interpreter; aborting\n",
        stderr);
    std::abort();
}

}  // namespace detail

}  // namespace korvel::control::python
