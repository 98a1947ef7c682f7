#include "classes/handler_slot.hpp"

#include <utility>

#include "convert/extract.hpp"

namespace korvel::control::python {

void HandlerSlot::set(PyRef handler) {
    {
        std::lock_guard lock(mutex_);
        std::swap(handler_, handler);
    }
    // The previous handler goes here, outside the lock: its release may run Python code.
}

PyRef HandlerSlot::get() const {
    std::lock_guard lock(mutex_);
    return handler_.clone();
}

void HandlerSlot::clear() {
    set(PyRef());
}

// Read without the lock: a collection walks with every other attached thread paused, and
// only attached threads change the slot, never across a point where they could be paused.
int HandlerSlot::traverse(visitproc visit, void* arg) const {
    Py_VISIT(handler_.get());
    return 0;
}

PyResult<PyRef> register_handler(HandlerSlot& slot, const ArgumentDescription<1>& description,
                                 const CallArguments& arguments) {
    auto values = convert_arguments<PyRef>(description, arguments);
    if (!values) return std::move(values).error();
    PyRef& handler = std::get<0>(*values);
    slot.set(handler.clone());
    return std::move(handler);
}

}  // namespace korvel::control::python
