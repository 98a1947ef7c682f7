#include "bridge/handler_threads.hpp"

#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <pthread.h>

namespace korvel::control::python {

HandlerThreads::HandlerThreads(std::size_t max_threads, std::chrono::milliseconds idle_limit)
    : max_threads_(max_threads), idle_limit_(idle_limit) {}

HandlerThreads& HandlerThreads::instance() {
    static HandlerThreads& threads =
        *std::make_unique<HandlerThreads>(default_max_threads, default_idle_limit).release();
    return threads;
}

void HandlerThreads::run(std::function<void()> body) {
    std::unique_lock lock(mutex_);
    bodies_.push_back(std::move(body));
    if (idle_ >= bodies_.size()) {
        lock.unlock();
        arrived_.notify_one();
        return;
    }
    if (threads_ >= max_threads_) return;
    try {
        std::thread([this] { serve(); }).detach();
        ++threads_;
        ++idle_;
    } catch (const std::system_error&) {
        // The body waits for a busy thread to come free, or for the next body's try.
    }
}

std::size_t HandlerThreads::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

void HandlerThreads::serve() {
    // The name tells them apart in top -H, a debugger or /proc.
    pthread_setname_np(pthread_self(), "korvel-handler");
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!arrived_.wait_for(lock, idle_limit_, [&] { return !bodies_.empty(); })) {
            --idle_;
            --threads_;
            return;
        }
        auto body = std::move(bodies_.front());
        bodies_.pop_front();
        --idle_;
        lock.unlock();
        body();
        // What the body captured goes before the thread counts as idle again.
        body = nullptr;
        lock.lock();
        ++idle_;
    }
}

}  // namespace korvel::control::python
