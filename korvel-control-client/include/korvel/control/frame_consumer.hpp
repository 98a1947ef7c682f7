#pragma once
// The thread that consumes a connection's frames, reading the connection itself while it is
// free: an event loop's own thread, which watches the socket with its readiness watch. Its
// lane reads the connection while that thread is away (see wire/handover_socket.hpp).

#include <cstdint>
#include <memory>
#include <thread>

namespace korvel::control {

// What the consumer's watch calls back when the connection's socket is readable.
class ConsumerReads {
  public:
    virtual ~ConsumerReads() = default;
    // On the consumer's thread: reads what the socket holds and handles every whole frame
    // there. False once the connection no longer reads on this consumer: the watch ends.
    virtual bool read_ready() = 0;
};

class FrameConsumer {
  public:
    virtual ~FrameConsumer() = default;
    // Any thread, under any lock, never blocking: has the consumer's thread watch `fd`, a
    // descriptor of the connection's socket that the consumer now owns and closes, and call
    // `reads->read_ready()` there each time it is readable, until that gives false.
    virtual void watch(int fd, std::shared_ptr<ConsumerReads> reads) = 0;
    // The consumer's thread: a command sent there goes out there and then.
    virtual std::thread::id thread() const = 0;
};

// Messages read, process-wide, on a consumer's thread and on a lane.
struct FramesRead {
    std::uint64_t consumer = 0;
    std::uint64_t lane = 0;
};
FramesRead frames_read();

}  // namespace korvel::control
