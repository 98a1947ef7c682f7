#pragma once
// An event loop's thread as the consumer of connections' frames: the loop watches each
// connection's socket with add_reader and reads it in that watch's callback, so a frame is read,
// routed and settled on the loop's own thread; what the reads settle is drained right after,
// in the same callback, with no wake-up of the loop's inbox.

#include <Python.h>

#include <memory>
#include <thread>

#include "bridge/loop_inbox.hpp"
#include "korvel/control/frame_consumer.hpp"

namespace korvel::control::python {

class LoopReads final : public FrameConsumer {
  public:
    // Attached, on the loop's thread. Null for a loop that cannot watch a descriptor, or
    // called elsewhere.
    static std::shared_ptr<LoopReads> of(std::shared_ptr<LoopInbox> inbox);

    // On the loop's thread.
    explicit LoopReads(std::shared_ptr<LoopInbox> inbox)
        : inbox_(std::move(inbox)), thread_(std::this_thread::get_id()) {}

    void watch(int fd, std::shared_ptr<ConsumerReads> reads) override;
    std::thread::id thread() const override { return thread_; }

  private:
    std::shared_ptr<LoopInbox> inbox_;
    std::thread::id thread_;
};

// The module's `_frames_read()`: messages read so far on a loop's thread and on a lane.
PyMethodDef& frames_read_definition();

}  // namespace korvel::control::python
