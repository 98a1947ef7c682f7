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

// A read of a frame already buffered, or a write the socket takes whole, finishes at once;
// by default its loop then resumes through a pass of its scheduler. With this token it
// resumes inline on its strand instead, on the stack of the operation before, so the loop
// goes on from a fresh stack once every `Turns` operations, each such turn costing one pass
// of the scheduler.
template <int Turns>
class InlineCompletions {
  public:
    explicit InlineCompletions(boost::asio::any_io_executor strand)
        : token_(completing_inline(std::move(strand), use_tuple)) {}

    const auto& token() const { return token_; }

    // True once every `Turns` calls: the loop then yields before its next operation.
    bool yield_due() {
        if (++since_fresh_stack_ < Turns) return false;
        since_fresh_stack_ = 0;
        return true;
    }

  private:
    decltype(completing_inline(std::declval<boost::asio::any_io_executor>(), use_tuple)) token_;
    int since_fresh_stack_ = 0;
};

}  // namespace korvel::control
