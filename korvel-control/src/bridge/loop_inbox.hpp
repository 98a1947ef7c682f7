#pragma once
// The completions due on one event loop, handed over in batches: the first that arrives
// wakes the loop, and every completion that comes before the drain runs rides along with
// it. The loop thus wakes once per batch, and what a completion turns into Python is made
// there, on the loop's own thread. The wake-up is an eventfd the loop watches, so the
// threads that post never enter the interpreter; a loop without add_reader is woken with
// call_soon_threadsafe instead.

#include <Python.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "capi/py_error.hpp"
#include "capi/py_ref.hpp"

namespace korvel::control::python {

// One future's completion, or work for the loop's thread that settles no future. Both
// members run on the loop, attached.
class Delivery {
  public:
    virtual ~Delivery() = default;
    // Settles `future`, which is not done yet; work posted without a future gets null.
    virtual void complete(PyObject* future) = 0;
    // The future was done (cancelled) before its turn came, or its loop has closed.
    virtual void discard() {}
};

// Sets the future's result (None for an empty value) or its exception.
void settle(PyObject* future, PyResult<PyRef> outcome);

class LoopInbox : public std::enable_shared_from_this<LoopInbox> {
  public:
    // The inbox of `loop`. Attached threads only; a thread keeps the last one it used.
    static std::shared_ptr<LoopInbox> of(PyObject* loop);

    explicit LoopInbox(PyRef loop) : loop_(std::move(loop)) {}
    ~LoopInbox();
    LoopInbox(const LoopInbox&) = delete;
    LoopInbox& operator=(const LoopInbox&) = delete;

    PyObject* loop() const { return loop_.get(); }
    // Whether the loop watches descriptors (add_reader).
    bool watches_descriptors() const { return wake_fd_ >= 0; }

    // On the loop's thread, while it reads a connection: what is posted to this inbox meanwhile
    // wakes nothing, for the drain that follows the turn takes it.
    class QuietTurn {
      public:
        explicit QuietTurn(const LoopInbox& inbox);
        ~QuietTurn();
        QuietTurn(const QuietTurn&) = delete;
        QuietTurn& operator=(const QuietTurn&) = delete;

      private:
        const LoopInbox* previous_;
    };

    // Any thread, attached or not, under any lock: it never calls Python inline.
    void post(PyRef future, std::unique_ptr<Delivery> delivery);
    // The same for one of a stream of items: posted on a connection lane, it wakes the loop
    // only once the lane has handled the frames at hand, so that a burst wakes it once.
    void post_streamed(PyRef future, std::unique_ptr<Delivery> delivery);
    // Work done in the drain in turn with the completions, posted as post_streamed posts.
    void post_streamed_work(std::unique_ptr<Delivery> work);

    // On the loop, attached: completes or discards everything due. Work in a drain that
    // runs application code (an eager task's first step) may call it again: that call
    // does nothing, so that everything due is done in the order it was posted.
    void drain();
    // The same, woken by the posts.
    void drain_on_wake();

    // What the loop's reader of the eventfd holds.
    struct WakeReader;

  private:
    struct Due {
        PyRef future;
        std::unique_ptr<Delivery> delivery;
    };

    // Has the loop watch an eventfd for this inbox; false when it cannot.
    bool watch_wake_fd();
    void post_waking(PyRef future, std::unique_ptr<Delivery> delivery, bool after_lane_frames);
    void schedule_drain();
    // Attached: the loop has let go of the eventfd's reader, so it has closed.
    void reader_released();
    std::vector<Due> take_due();

    PyRef loop_;
    // The eventfd the loop watches, or -1 when drains go through call_soon_threadsafe.
    int wake_fd_ = -1;
    std::mutex mutex_;
    std::vector<Due> due_;
    // Whether `due_` may hold anything: the loop looks at every next_event, and most of the
    // time it need not take the lock for nothing.
    std::atomic<bool> has_due_ = false;
    bool drain_scheduled_ = false;
    // Once set, posts go through the runtime, which discards them.
    bool loop_closed_ = false;
    // On the loop's thread only.
    bool draining_ = false;
};

}  // namespace korvel::control::python
