#pragma once
// Completions that run inline when an operation finishes at once, which spares the session's
// loops a pass of the lane's scheduler per frame, and the count that bounds the stack they
// build. The one place that binds an immediate executor.

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_immediate_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvel::control {

constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// `handler` (or completion token) runs inline on `strand` when its operation finishes at
// once, rather than through a post to it.
template <class Executor, class Handler>
auto completing_inline(Executor strand, Handler handler) {
    return boost::asio::bind_immediate_executor(std::move(strand), std::move(handler));
}

// An operation that finishes at once and resumes its loop inline runs on the stack of the
// one before; a loop that lets that happen goes on from a fresh stack once every `Turns`
// operations, each such turn costing one pass of its scheduler.
template <int Turns>
class FreshStackTurns {
  public:
    // True once every `Turns` calls: the loop then starts its next operation afresh.
    bool due() {
        if (++since_fresh_stack_ < Turns) return false;
        since_fresh_stack_ = 0;
        return true;
    }

  private:
    int since_fresh_stack_ = 0;
};

// A write the socket takes whole finishes at once; by default the writer then resumes
// through a post to the runtime and another to the strand, a thread hand-off each. With
// this token it resumes inline on its strand instead. Each inline resumption runs on the
// stack of the operation before, so the writer yields through the strand every 16 writes.
class InlineCompletions {
  public:
    explicit InlineCompletions(boost::asio::any_io_executor strand)
        : token_(completing_inline(std::move(strand), use_tuple)) {}

    const auto& token() const { return token_; }

    // True once every 16 writes: the writer then yields before its next one.
    bool yield_due() { return fresh_stack_.due(); }

  private:
    decltype(completing_inline(std::declval<boost::asio::any_io_executor>(), use_tuple)) token_;
    FreshStackTurns<16> fresh_stack_;
};

}  // namespace korvel::control
