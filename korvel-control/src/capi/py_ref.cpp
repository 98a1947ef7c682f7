#include "capi/py_ref.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace korvel::control::python {

namespace {

// References dropped by runtime threads outside the lifecycle guard. Never destroyed: a
// runtime thread may still queue one while the process exits.
struct PendingReleases {
    std::mutex mutex;
    std::vector<PyObject*> objects;
    std::atomic<bool> any{false};
};

PendingReleases& pending_releases() {
    static PendingReleases& pending = *std::make_unique<PendingReleases>().release();
    return pending;
}

}  // namespace

bool thread_is_attached() {
    return PyThreadState_GetUnchecked() != nullptr;
}

void PyRef::drop(PyObject* object) noexcept {
    if (thread_is_attached()) {
        Py_DECREF(object);
        return;
    }
    auto& pending = pending_releases();
    std::lock_guard lock(pending.mutex);
    pending.objects.push_back(object);
    pending.any.store(true, std::memory_order_release);
}

void drain_pending_releases() {
    auto& pending = pending_releases();
    if (!pending.any.load(std::memory_order_acquire)) return;
    std::vector<PyObject*> objects;
    {
        std::lock_guard lock(pending.mutex);
        objects.swap(pending.objects);
        pending.any.store(false, std::memory_order_relaxed);
    }
    // Outside the lock: a release may run a finalizer that drops further references.
    for (PyObject* object : objects) Py_DECREF(object);
}

}  // namespace korvel::control::python
