/*
 * Two stateless module functions help read the event stream of a transfer the application started.
 * is_transfer_final tells from a kind string whether the transfer is over. transfer_outcome pulls
 * the payload out of a transfer event. A reader checks each event's kind with the first and, on a
 * final one, takes its payload with the second. The two disagree on TransferProgress: its kind is
 * not final, yet transfer_outcome still returns its payload.
 */
#include "call/transfer_functions.hpp"

#include <string>

#include "capi/entry.hpp"
#include "convert/arguments.hpp"
#include "convert/extract.hpp"
#include "convert/signature_entry.hpp"

namespace korvel::control::python {

namespace {

// The class name is empty because both are module functions, not methods of the call type.
constexpr auto is_transfer_final_arguments =
    describe_arguments("", "is_transfer_final", required("kind"));
constexpr auto transfer_outcome_arguments =
    describe_arguments("", "transfer_outcome", required("event"));

PyResult<PyRef> is_transfer_final(PyObject*, const CallArguments& arguments) {
    auto values = convert_arguments<std::string>(is_transfer_final_arguments, arguments);
    if (!values) return std::move(values).error();
    const auto& kind = std::get<0>(*values);
    // The match is exact and case-sensitive on the two terminal kinds, so "TransferProgress" or
    // "transfercompleted" give False.
    return PyRef::borrow(kind == "TransferCompleted" || kind == "TransferFailed" ? Py_True
                                                                                 : Py_False);
}

// Item access whose failure, of whatever kind, just means there is no such item.
PyRef item_or_nothing(PyObject* object, const char* key) {
    auto item = PyRef::steal(PyMapping_GetItemString(object, key));
    // Clearing is needed because the empty result is returned as an ordinary value; a leftover
    // exception would otherwise surface in some later, unrelated call.
    if (!item) PyErr_Clear();
    return item;
}

PyResult<PyRef> transfer_outcome(PyObject*, const CallArguments& arguments) {
    auto values = convert_arguments<PyRef>(transfer_outcome_arguments, arguments);
    if (!values) return std::move(values).error();
    const PyRef& event = std::get<0>(*values);
    PyRef kind = item_or_nothing(event.get(), "kind");
    // A missing or non-string kind, as in a list or {"kind": 3}, yields the empty result instead
    // of an error.
    if (!kind || !PyUnicode_Check(kind.get())) return PyRef();
    for (const char* transfer_kind : {"TransferProgress", "TransferCompleted", "TransferFailed"})
        if (PyUnicode_EqualToUTF8(kind.get(), transfer_kind) == 1)
            return item_or_nothing(event.get(), "payload");
    return PyRef();
}

PyMethodDef is_transfer_final_method =
    method_with_arguments<is_transfer_final, is_transfer_final_arguments>(
        "True when `kind` is \"TransferCompleted\" or \"TransferFailed\", the event that ends a\n"
        "transfer; False for every other text, \"TransferProgress\" included.\n\n"
        "Exactly one such event arrives for each refer() or transfer() the application asked\n"
        "for. The verb's own reply only says that the REFER went out; the outcome arrives later\n"
        "on the implicit subscription (RFC 3515, section 2.4.4) as zero or more\n"
        "TransferProgress events and then one TransferCompleted or TransferFailed:\n\n"
        "    await call.transfer(\"sip:bob@example.com\")\n"
        "    while (event := await call.next_event()) is not None:\n"
        "        if is_transfer_final(event[\"kind\"]):\n"
        "            outcome = transfer_outcome(event)\n"
        "            break\n");

PyMethodDef transfer_outcome_method =
    method_with_arguments<transfer_outcome, transfer_outcome_arguments>(
        "The payload of a TransferProgress, TransferCompleted or TransferFailed event, the very\n"
        "object stored under \"payload\"; None for any other event or object, without raising.\n\n"
        "TransferRequested gives None: it is an inbound REFER that somebody else asked for, not\n"
        "a verdict on one of the application's own transfers. A verdict's payload carries\n"
        "`stage`, `refer_to`, `status`, `reason` and `attempt`.");

}  // namespace

// Both definitions are file-scope objects returned by reference, so they outlive any module that
// registers them.
PyMethodDef& is_transfer_final_definition() {
    return is_transfer_final_method;
}
PyMethodDef& transfer_outcome_definition() {
    return transfer_outcome_method;
}

}  // namespace korvel::control::python
