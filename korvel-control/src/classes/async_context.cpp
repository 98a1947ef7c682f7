/*
 * Builds awaitables that resolve at once: a coroutine body that returns its value is spawned, and
 * __aenter__ uses this to resolve to the object itself.
 */
#include "classes/async_context.hpp"

#include "bridge/asyncio_bridge.hpp"

namespace korvel::control::python {

namespace {

AsyncBody resolve_to(PyRef value) {
    co_return std::move(value);
}

}  // namespace

PyResult<PyRef> resolved_awaitable(PyRef value) {
    return spawn_awaitable(resolve_to(std::move(value)));
}

PyResult<PyRef> enter_async_context(PyObject* self) {
    return resolved_awaitable(PyRef::borrow(self));
}

}  // namespace korvel::control::python
