/*
 * Collects completions posted from any thread into one queue per event loop and hands them to the
 * loop's thread in batches. post_waking appends under the mutex, and only the first post since the
 * last take arranges a wake. If the loop watches the eventfd through add_reader, the wake is a
 * write to that eventfd, made at once or once the lane is idle. Otherwise a runtime task attaches
 * and schedules a drain with call_soon_threadsafe. The drain takes the whole queue, completes each
 * delivery whose future is not yet done and discards the rest. Once the loop releases its reader,
 * or is found closed when a drain is scheduled, everything queued is discarded instead.
 */
#include "bridge/loop_inbox.hpp"

#include <utility>

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include "bridge/lifecycle.hpp"
#include "capi/entry.hpp"
#include "capi/object_cell.hpp"
#include "capi/shared_capsule.hpp"
#include "korvel/control/support/runtime.hpp"

namespace korvel::control::python {

namespace {

// Interned method names, filled on first use and kept for the rest of the process.
ObjectCell done_name;
ObjectCell set_result_name;
ObjectCell set_exception_name;

// Calls the future's done() method and passes on any error from that call; any result other than
// True counts as not done.
PyResult<bool> future_is_done(PyObject* future) {
    auto done = call_named_method(future, done_name, "done");
    if (!done) return std::move(done).error();
    return done->get() == Py_True;
}

// A failure inside a drain has no awaiter left to take it.
void report(PyError error) {
    // Restoring the error makes it the current exception, which PyErr_WriteUnraisable prints and
    // then clears, so the caller is left with no pending exception.
    std::move(error).restore();
    PyErr_WriteUnraisable(nullptr);
}

// Each thread caches the inbox that of() last returned. A thread that uses loop A, then B, then A
// again gets three separate inboxes.
thread_local std::shared_ptr<LoopInbox> last_inbox;
// The inbox whose wakes the current thread holds back, set by QuietTurn. Posts to it from this
// thread are queued without arranging a wake.
thread_local const LoopInbox* quiet_inbox = nullptr;

// The callback that call_soon_threadsafe schedules. Its capsule shares ownership of the inbox,
// which keeps the inbox alive until the callback has run.
PyResult<PyRef> drain_inbox(PyObject* capsule) {
    shared_capsule_value<LoopInbox>(capsule).drain_on_wake();
    return PyRef();
}

PyMethodDef drain_method{"_drain_completions", noargs_trampoline<drain_inbox>, METH_NOARGS,
                         nullptr};

}  // namespace

// What the loop's reader holds. The loop lets its readers go as it closes, and the inbox
// learns so here, attached.
struct LoopInbox::WakeReader {
    explicit WakeReader(std::shared_ptr<LoopInbox> inbox) : inbox(std::move(inbox)) {}
    // The reader is freed when the loop removes it or closes. If add_reader never took it, its
    // destruction during a failed watch_wake_fd must not mark the loop closed.
    ~WakeReader() {
        if (added) inbox->reader_released();
    }

    std::shared_ptr<LoopInbox> inbox;
    // Whether the loop took the reader.
    bool added = false;
};

namespace {

// The eventfd reader's callback: it reaches the inbox through the WakeReader its capsule holds.
PyResult<PyRef> drain_inbox_on_wake(PyObject* capsule) {
    shared_capsule_value<LoopInbox::WakeReader>(capsule).inbox->drain_on_wake();
    return PyRef();
}

PyMethodDef wake_reader_method{"_drain_completions", noargs_trampoline<drain_inbox_on_wake>,
                               METH_NOARGS, nullptr};

}  // namespace

// Picks set_result or set_exception by whether the outcome holds a value. An empty PyRef on
// success becomes None, and an error is turned into an exception object. A failed name lookup or
// method call is reported as unraisable, because nobody awaits it.
void settle(PyObject* future, PyResult<PyRef> outcome) {
    const bool succeeded = static_cast<bool>(outcome);
    auto name = succeeded ? interned_name(set_result_name, "set_result")
                          : interned_name(set_exception_name, "set_exception");
    if (!name) return report(std::move(name).error());
    PyRef value;
    if (succeeded)
        value = *outcome ? std::move(*outcome) : PyRef::none();
    else
        value = std::move(outcome).error().into_exception();
    auto set = PyRef::steal(PyObject_CallMethodOneArg(future, *name, value.get()));
    if (!set) report(PyError::fetch());
}

// For example, two calls with loop A return the same inbox, while a call with loop B replaces the
// cached one. If the eventfd cannot be watched (eventfd fails or add_reader raises), the error is
// cleared and wake_fd_ stays -1, so posts fall back to call_soon_threadsafe.
std::shared_ptr<LoopInbox> LoopInbox::of(PyObject* loop) {
    if (!last_inbox || last_inbox->loop() != loop) {
        last_inbox = std::make_shared<LoopInbox>(PyRef::borrow(loop));
        if (!last_inbox->watch_wake_fd()) PyErr_Clear();
    }
    return last_inbox;
}

LoopInbox::~LoopInbox() {
    // The descriptor is closed only once every owner has let go, including a pending lane-idle
    // wake, so a write never hits a closed descriptor.
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

// The loop's reader holds the inbox until the loop closes and drops its readers.
bool LoopInbox::watch_wake_fd() {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return false;
    // shared_from_this needs the inbox to be owned by a shared_ptr already, which of() ensures by
    // calling this right after make_shared.
    auto reader = std::make_shared<WakeReader>(shared_from_this());
    auto capsule = make_shared_capsule(reader);
    // On each failure the descriptor is closed and the reader is dropped while `added` is still
    // false, so its destructor leaves the inbox open.
    if (!capsule) return (::close(fd), false);
    auto function = PyRef::steal(PyCFunction_New(&wake_reader_method, capsule->get()));
    if (!function) return (::close(fd), false);
    auto added =
        PyRef::steal(PyObject_CallMethod(loop_.get(), "add_reader", "iO", fd, function.get()));
    if (!added) return (::close(fd), false);
    // Set only after add_reader has succeeded, so that the loop releasing the reader later marks
    // the inbox closed.
    reader->added = true;
    wake_fd_ = fd;
    return true;
}

// Keeps the previous quiet inbox so that nested turns restore it in reverse order.
LoopInbox::QuietTurn::QuietTurn(const LoopInbox& inbox) : previous_(quiet_inbox) {
    quiet_inbox = &inbox;
}

LoopInbox::QuietTurn::~QuietTurn() {
    quiet_inbox = previous_;
}

void LoopInbox::post(PyRef future, std::unique_ptr<Delivery> delivery) {
    post_waking(std::move(future), std::move(delivery), false);
}

void LoopInbox::post_streamed(PyRef future, std::unique_ptr<Delivery> delivery) {
    post_waking(std::move(future), std::move(delivery), true);
}

void LoopInbox::post_streamed_work(std::unique_ptr<Delivery> work) {
    post_waking(PyRef(), std::move(work), true);
}

void LoopInbox::post_waking(PyRef future, std::unique_ptr<Delivery> delivery,
                            bool after_lane_frames) {
    bool woken_by_fd = false;
    {
        std::lock_guard lock(mutex_);
        due_.push_back(Due{std::move(future), std::move(delivery)});
        // Release pairs with the acquire load in drain, so a drain that sees true will find the
        // item once it takes the lock.
        has_due_.store(true, std::memory_order_release);
        // A quiet post returns without setting drain_scheduled_, so the drain that follows the
        // turn takes it and a later post can still arrange a wake.
        if (drain_scheduled_ || quiet_inbox == this) return;
        drain_scheduled_ = true;
        // With no eventfd, or with the loop marked closed, the wake goes through schedule_drain,
        // which then schedules a drain or discards the queue.
        woken_by_fd = wake_fd_ >= 0 && !loop_closed_;
    }
    if (woken_by_fd) {
        if (!after_lane_frames) {
            // Adds 1 to the eventfd counter, which makes it readable; drain_on_wake reads the
            // counter back to zero.
            static_cast<void>(::eventfd_write(wake_fd_, 1));
            return;
        }
        // Held until the wake, so its descriptor is still open then.
        wake_when_lane_idle(
            [self = shared_from_this()] { static_cast<void>(::eventfd_write(self->wake_fd_, 1)); });
        return;
    }
    // Scheduling calls into Python, which a poster under its own lock must not do.
    boost::asio::post(runtime_executor(), [self = shared_from_this()] { self->schedule_drain(); });
}

void LoopInbox::schedule_drain() {
    // Runs on the runtime's executor and attaches while the interpreter is initialized. Returning
    // true leaves the queue for the scheduled drain. Any other path discards everything queued,
    // and take_due resets drain_scheduled_ so that the next post schedules again.
    static_cast<void>(attach_while_initialized([&] {
        bool closed = false;
        {
            std::lock_guard lock(mutex_);
            closed = loop_closed_;
        }
        if (!closed) {
            auto capsule = make_shared_capsule(shared_from_this());
            if (!capsule) return (report(std::move(capsule).error()), false);
            auto function = PyRef::steal(PyCFunction_New(&drain_method, capsule->get()));
            if (!function) return (report(PyError::fetch()), false);
            auto scheduled = PyRef::steal(
                PyObject_CallMethod(loop_.get(), "call_soon_threadsafe", "O", function.get()));
            if (scheduled) return true;
            auto failure = PyError::fetch();
            // Asks the loop whether it is closed, to decide whether the failure is worth
            // reporting. An error from that call is cleared, and the loop then counts as open.
            auto is_closed = PyRef::steal(PyObject_CallMethod(loop_.get(), "is_closed", nullptr));
            PyErr_Clear();
            // A closed loop's application is exiting or done with it: no one is left to tell.
            if (is_closed.get() == Py_True) {
                std::lock_guard lock(mutex_);
                loop_closed_ = true;
            } else {
                report(std::move(failure));
            }
        }
        for (auto& item : take_due()) item.delivery->discard();
        return false;
    }));
}

void LoopInbox::reader_released() {
    {
        std::lock_guard lock(mutex_);
        loop_closed_ = true;
    }
    // Nothing would ever drain them, and work due holds this inbox.
    for (auto& item : take_due()) item.delivery->discard();
}

std::vector<LoopInbox::Due> LoopInbox::take_due() {
    // Swaps the queue out under the lock, so deliveries run without the lock, and posts made
    // meanwhile go to a fresh queue and arrange a new wake.
    std::vector<Due> due;
    std::lock_guard lock(mutex_);
    due.swap(due_);
    has_due_.store(false, std::memory_order_relaxed);
    drain_scheduled_ = false;
    return due;
}

void LoopInbox::drain_on_wake() {
    // Reading resets the counter, so the loop does not call the reader again for wakes already
    // served. The descriptor is nonblocking, so reading a zero counter just fails.
    if (wake_fd_ >= 0) {
        eventfd_t count = 0;
        static_cast<void>(::eventfd_read(wake_fd_, &count));
    }
    drain();
}

void LoopInbox::drain() {
    // A post that comes after this look is one the drain could have missed anyway.
    if (draining_ || !has_due_.load(std::memory_order_acquire)) return;
    // Sets draining_ for the loop's span and clears it even on unwind, so a drain() reentered from
    // application code returns at once.
    struct Draining {
        explicit Draining(bool& flag) : flag(flag) { flag = true; }
        ~Draining() { flag = false; }
        bool& flag;
    } draining(draining_);
    for (auto& item : take_due()) {
        // Work posted without a future, through post_streamed_work, is always completed, with
        // null.
        if (!item.future) {
            item.delivery->complete(nullptr);
            continue;
        }
        auto done = future_is_done(item.future.get());
        // A done() check that fails is reported, and its delivery is discarded like one whose
        // future was already done, for instance cancelled.
        if (!done) {
            report(std::move(done).error());
            item.delivery->discard();
        } else if (*done) {
            item.delivery->discard();
        } else {
            item.delivery->complete(item.future.get());
        }
    }
}

}  // namespace korvel::control::python
