#include "bridge/loop_reads.hpp"

#include <utility>

#include <unistd.h>

#include "capi/entry.hpp"
#include "capi/shared_capsule.hpp"

namespace korvel::control::python {

namespace {

// What one watch's callback holds; the loop lets it go when the watch ends or the loop closes.
struct WatchedSocket {
    WatchedSocket(int fd, std::shared_ptr<ConsumerReads> reads, std::shared_ptr<LoopInbox> inbox)
        : fd(fd), reads(std::move(reads)), inbox(std::move(inbox)) {}
    ~WatchedSocket() { ::close(fd); }
    WatchedSocket(const WatchedSocket&) = delete;
    WatchedSocket& operator=(const WatchedSocket&) = delete;

    const int fd;
    const std::shared_ptr<ConsumerReads> reads;
    const std::shared_ptr<LoopInbox> inbox;
};

// On the loop: the socket is readable.
PyResult<PyRef> read_watched_socket(PyObject* capsule) {
    // The capsule's reference may be the last once the watch is removed.
    const auto watched = shared_capsule_pointer<WatchedSocket>(capsule);
    bool reading = false;
    {
        LoopInbox::QuietTurn turn(*watched->inbox);
        reading = watched->reads->read_ready();
    }
    watched->inbox->drain();
    if (reading) return PyRef();
    auto removed = PyRef::steal(
        PyObject_CallMethod(watched->inbox->loop(), "remove_reader", "i", watched->fd));
    if (!removed) return PyError::fetch();
    return PyRef();
}

PyMethodDef read_watched_socket_method{"_read_connection", noargs_trampoline<read_watched_socket>,
                                       METH_NOARGS, nullptr};

// Posted to the loop, which starts watching there.
class StartWatch final : public Delivery {
  public:
    explicit StartWatch(std::shared_ptr<WatchedSocket> watched) : watched_(std::move(watched)) {}

    void complete(PyObject*) override {
        auto capsule = make_shared_capsule(std::move(watched_));
        if (!capsule) return report(std::move(capsule).error());
        auto callback = PyRef::steal(PyCFunction_New(&read_watched_socket_method, capsule->get()));
        if (!callback) return report(PyError::fetch());
        const int fd = shared_capsule_value<WatchedSocket>(capsule->get()).fd;
        auto added = PyRef::steal(
            PyObject_CallMethod(shared_capsule_value<WatchedSocket>(capsule->get()).inbox->loop(),
                                "add_reader", "iO", fd, callback.get()));
        if (!added) report(PyError::fetch());
    }

  private:
    // Unwatched, the connection's lane takes the reads over at its next look.
    static void report(PyError error) {
        std::move(error).restore();
        PyErr_WriteUnraisable(nullptr);
    }

    std::shared_ptr<WatchedSocket> watched_;
};

PyResult<PyRef> frames_read_now(PyObject*) {
    const auto counts = frames_read();
    auto result = PyRef::steal(Py_BuildValue("{sKsK}", "consumer",
                                             static_cast<unsigned long long>(counts.consumer),
                                             "lane", static_cast<unsigned long long>(counts.lane)));
    if (!result) return PyError::fetch();
    return result;
}

PyMethodDef frames_read_method{"_frames_read", noargs_trampoline<frames_read_now>, METH_NOARGS,
                               nullptr};

}  // namespace

namespace {

// Attached: whether the calling thread runs `loop`, whose thread the reads are then on.
bool runs_loop(PyObject* loop) {
    auto get_running_loop =
        PyRef::steal(PyImport_ImportModuleAttrString("asyncio", "get_running_loop"));
    auto running =
        get_running_loop ? PyRef::steal(PyObject_CallNoArgs(get_running_loop.get())) : PyRef();
    if (!running) PyErr_Clear();
    return running.get() == loop;
}

}  // namespace

std::shared_ptr<LoopReads> LoopReads::of(std::shared_ptr<LoopInbox> inbox) {
    if (!inbox || !inbox->watches_descriptors() || !runs_loop(inbox->loop())) return nullptr;
    return std::make_shared<LoopReads>(std::move(inbox));
}

void LoopReads::watch(int fd, std::shared_ptr<ConsumerReads> reads) {
    auto watched = std::make_shared<WatchedSocket>(fd, std::move(reads), inbox_);
    inbox_->post_streamed_work(std::make_unique<StartWatch>(std::move(watched)));
}

PyMethodDef& frames_read_definition() {
    return frames_read_method;
}

}  // namespace korvel::control::python
