#include "call/call.hpp"

#include <array>
#include <format>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "call/call_methods.hpp"
#include "capi/object_cell.hpp"
#include "capi/shared_state_object.hpp"
#include "convert/json_conversion.hpp"
#include "korvel/control/wire/quoted_literal.hpp"

namespace korvel::control::python {

namespace {

PyResult<PyRef> text_object(std::string_view text) {
    auto object = PyRef::steal(
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!object) return PyError::fetch();
    return object;
}

PyResult<PyRef> optional_text_object(const std::optional<std::string>& text) {
    if (!text) return PyRef::none();
    return text_object(*text);
}

PyResult<PyRef> channel_id(PyObject* self) {
    return text_object(call_handle(self)->channel());
}

PyResult<PyRef> call_id(PyObject* self) {
    return optional_text_object(call_handle(self)->call_id());
}

PyResult<PyRef> sip_call_id(PyObject* self) {
    return optional_text_object(call_handle(self)->sip_call_id());
}

PyResult<PyRef> app(PyObject* self) {
    return optional_text_object(call_handle(self)->app());
}

PyResult<PyRef> is_reattached(PyObject* self) {
    return PyRef::borrow(call_handle(self)->reattached() ? Py_True : Py_False);
}

PyResult<PyRef> payload(PyObject* self) {
    return json_text_to_python(call_handle(self)->payload_text());
}

PyResult<PyRef> call_repr(PyObject* self) {
    const auto& call = *call_handle(self);
    const auto& sip_call = call.sip_call_id();
    return text_object(std::format(
        "Call(channel_id={}, sip_call_id={}, reattached={})", quoted_literal(call.channel()),
        sip_call ? std::format("Some({})", quoted_literal(*sip_call)) : std::string("None"),
        call.reattached()));
}

// The object's own Python reference, once a reader has waited, is the done callback it
// gives its readers' futures. The futures themselves are the call's queue's, so they
// are not this object's to show. The callback refers to nothing but a capsule, which refers
// to no Python object: no cycle can pass through it, so there is nothing to clear.
int call_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(call_object(self).leave_line.get());
    return 0;
}

void call_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    PyTypeObject* type = Py_TYPE(self);
    std::destroy_at(&call_object(self).leave_line);
    std::destroy_at(&call_object(self).handle);
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free(self);
    Py_DECREF(type);
}

std::array<PyGetSetDef, 7> properties{{
    {"channel_id", getter_trampoline<channel_id>, nullptr, nullptr, nullptr},
    {"call_id", getter_trampoline<call_id>, nullptr, nullptr, nullptr},
    {"sip_call_id", getter_trampoline<sip_call_id>, nullptr, nullptr, nullptr},
    {"app", getter_trampoline<app>, nullptr, nullptr, nullptr},
    {"is_reattached", getter_trampoline<is_reattached>, nullptr, nullptr, nullptr},
    {"payload", getter_trampoline<payload>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
}};

// The method table in the class's order, ending with the sentinel.
std::vector<PyMethodDef> method_table() {
    std::vector<PyMethodDef> table;
    auto add = [&](std::span<const PyMethodDef> methods) {
        table.insert(table.end(), methods.begin(), methods.end());
    };
    add(answer_methods());
    add(transfer_methods());
    add({&route_method(), 1});
    add(header_and_variable_methods());
    add(media_methods());
    add({&command_method(), 1});
    add({&next_event_method(), 1});
    add({&dial_method(), 1});
    add(recording_methods());
    table.push_back({nullptr, nullptr, 0, nullptr});
    return table;
}

PyResult<PyRef> create_call_type() {
    // Never destroyed: the type keeps pointing into the table for the rest of the process.
    static std::vector<PyMethodDef>& methods =
        *std::make_unique<std::vector<PyMethodDef>>(method_table()).release();
    static std::array<PyType_Slot, 7> slots{{
        {Py_tp_doc, const_cast<char*>("A handed-over SIP call. Async methods return awaitables.")},
        {Py_tp_dealloc, reinterpret_cast<void*>(call_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(call_traverse)},
        {Py_tp_repr, reinterpret_cast<void*>(repr_trampoline<call_repr>)},
        {Py_tp_methods, methods.data()},
        {Py_tp_getset, properties.data()},
        {0, nullptr},
    }};
    static PyType_Spec spec{
        "korvel_control.Call",
        static_cast<int>(sizeof(CallObject)),
        0,
        class_flags | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots.data(),
    };
    return create_type_object(spec, "Call");
}

ObjectCell call_type_cell;

}  // namespace

PyResult<PyObject*> call_type_object() {
    return call_type_cell.get_or_init(create_call_type);
}

PyResult<PyRef> new_call_object(std::shared_ptr<CallHandle> handle) {
    auto type = call_type_object();
    if (!type) return std::move(type).error();
    auto* object = PyObject_GC_New(CallObject, reinterpret_cast<PyTypeObject*>(*type));
    if (object == nullptr) return PyError::fetch();
    std::construct_at(&object->handle, std::move(handle));
    std::construct_at(&object->leave_line);
    // The collector sees the object only once it is whole.
    PyObject_GC_Track(object);
    return PyRef::steal(reinterpret_cast<PyObject*>(object));
}

}  // namespace korvel::control::python
