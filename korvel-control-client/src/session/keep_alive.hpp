#pragma once
// A session's keep-alive: one coarse timer per context looks at every session's count of
// reads, rather than each read re-arming a timer of its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace korvel::control {

// What a session's keep-alive decides from looking at its count of reads now and then.
// Half the idle time with nothing read sends one ping; all of it with nothing read, not
// even the pong, times the connection out. A read seen restarts the quiet time at that look,
// so a silent peer is taken for lost between one and one tick past the idle time.
class KeepAliveWatch {
  public:
    using Clock = std::chrono::steady_clock;
    using ReadCount = std::shared_ptr<const std::atomic<std::uint64_t>>;

    // `look_at_reader`, when given, is asked at every look whether the lane should take the
    // connection's reads over from its consumer (see wire/handover_socket.hpp); `short_tick`
    // says the look came a short tick after the one before. While it answers true, the next
    // look comes a short tick later.
    using ReaderLook = std::function<bool(bool short_tick)>;
    KeepAliveWatch(Clock::duration idle, ReadCount reads, std::function<void()> ping,
                   std::function<void()> time_out, Clock::time_point since,
                   ReaderLook look_at_reader = nullptr);

    // Pings or times out as the quiet time asks. False once timed out: the watch is done.
    bool look(Clock::time_point now);

    // How often to look: a fifteenth of the idle time, and no less than 10 ms; while the
    // reader's look asks for it, `short_tick` at most.
    Clock::duration tick() const;

    static constexpr Clock::duration short_tick = std::chrono::milliseconds(50);

  private:
    Clock::duration idle_;
    ReadCount reads_;
    std::function<void()> ping_;
    std::function<void()> time_out_;
    ReaderLook look_at_reader_;
    std::uint64_t seen_;
    Clock::time_point quiet_since_;
    bool pinged_ = false;
    bool timed_out_ = false;
    bool soon_ = false;
    Clock::time_point last_look_;
};

// Looks at `watch` every tick on the one timer that `connection`'s context keeps for all its
// watches, until the watch is gone or has timed out. The watch's actions run on that timer's
// strand.
void keep_alive(const boost::asio::any_io_executor& connection,
                const std::shared_ptr<KeepAliveWatch>& watch);

}  // namespace korvel::control
