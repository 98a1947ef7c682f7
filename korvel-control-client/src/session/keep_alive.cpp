#include "session/keep_alive.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace korvel::control {

namespace asio = boost::asio;
using namespace std::chrono_literals;

KeepAliveWatch::KeepAliveWatch(Clock::duration idle, ReadCount reads, std::function<void()> ping,
                               std::function<void()> time_out, Clock::time_point since,
                               ReaderLook look_at_reader)
    : idle_(idle),
      reads_(std::move(reads)),
      ping_(std::move(ping)),
      time_out_(std::move(time_out)),
      look_at_reader_(std::move(look_at_reader)),
      seen_(reads_->load(std::memory_order_relaxed)),
      quiet_since_(since),
      last_look_(since) {}

bool KeepAliveWatch::look(Clock::time_point now) {
    if (timed_out_) return false;
    if (look_at_reader_) {
        const bool after_short_tick = soon_ && now - last_look_ < short_tick * 2;
        soon_ = look_at_reader_(after_short_tick);
        last_look_ = now;
    }
    const auto reads = reads_->load(std::memory_order_relaxed);
    if (reads != seen_) {
        seen_ = reads;
        quiet_since_ = now;
        pinged_ = false;
        return true;
    }
    const auto quiet = now - quiet_since_;
    if (quiet >= idle_) {
        timed_out_ = true;
        time_out_();
        return false;
    }
    if (!pinged_ && quiet >= idle_ / 2) {
        pinged_ = true;
        ping_();
    }
    return true;
}

KeepAliveWatch::Clock::duration KeepAliveWatch::tick() const {
    const auto tick = std::max<Clock::duration>(idle_ / 15, 10ms);
    return soon_ ? std::min(tick, short_tick) : tick;
}

namespace {

// One per context, made on first use. It runs only while it has watches to look at, so a
// context with no session left has no work from it.
class KeepAliveTimer final : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;

    explicit KeepAliveTimer(asio::execution_context& context) : service(context) {}

    // `executor` is one of the context's: a context alone names no executor to make the
    // timer's strand on.
    void add(const asio::any_io_executor& executor, std::weak_ptr<KeepAliveWatch> watch,
             KeepAliveWatch::Clock::duration tick) {
        std::call_once(made_, [&] {
            strand_.emplace(asio::make_strand(executor));
            timer_.emplace(*strand_);
        });
        asio::dispatch(*strand_, [this, watch = std::move(watch), tick]() mutable {
            watches_.push_back(std::move(watch));
            if (armed_ && tick >= tick_) return;
            tick_ = armed_ ? std::min(tick_, tick) : tick;
            arm();
        });
    }

  private:
    // The strand and timer were made after this service, so their own services may be
    // destroyed before it: they go here, while every service still exists.
    void shutdown() override {
        watches_.clear();
        timer_.reset();
        strand_.reset();
    }

    // Re-arming a pending wait aborts it; only the latest wait looks.
    void arm() {
        armed_ = true;
        timer_->expires_after(tick_);
        timer_->async_wait([this](boost::system::error_code error) {
            if (error != asio::error::operation_aborted) look_at_watches();
        });
    }

    void look_at_watches() {
        const auto now = KeepAliveWatch::Clock::now();
        auto tick = KeepAliveWatch::Clock::duration::max();
        std::erase_if(watches_, [&](const std::weak_ptr<KeepAliveWatch>& held) {
            const auto watch = held.lock();
            if (!watch || !watch->look(now)) return true;
            tick = std::min(tick, watch->tick());
            return false;
        });
        armed_ = false;
        if (watches_.empty()) return;
        tick_ = tick;
        arm();
    }

    std::once_flag made_;
    std::optional<asio::strand<asio::any_io_executor>> strand_;
    std::optional<asio::steady_timer> timer_;
    std::vector<std::weak_ptr<KeepAliveWatch>> watches_;
    KeepAliveWatch::Clock::duration tick_{};
    bool armed_ = false;
};

asio::execution_context::id KeepAliveTimer::id;

}  // namespace

void keep_alive(const asio::any_io_executor& connection,
                const std::shared_ptr<KeepAliveWatch>& watch) {
    asio::use_service<KeepAliveTimer>(connection.context()).add(connection, watch, watch->tick());
}

}  // namespace korvel::control
