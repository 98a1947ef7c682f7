#pragma once
// The completion token that lets a session's loop resume inline on its strand when an
// operation finishes at once, and tells the loop when to start again on a fresh stack.

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_immediate_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvel::control {

// For a coroutine that runs on `Executor` itself rather than a type-erased one.
template <class Executor>
constexpr auto use_tuple_on = boost::asio::as_tuple(boost::asio::use_awaitable_t<Executor>{});

// A write the socket takes whole finishes at once; by default the writer then resumes
// through a post to the runtime and another to the strand, a thread hand-off each. With
// this token it resumes inline on its strand instead. Each inline resumption runs on the
// stack of the operation before, so the writer yields through the strand every `turns`
// writes, which starts it on a fresh stack.
template <class Executor>
class InlineCompletions {
  public:
    explicit InlineCompletions(Executor strand)
        : token_(boost::asio::bind_immediate_executor(std::move(strand), use_tuple_on<Executor>)) {}

    const auto& token() const { return token_; }

    // True once every `turns` calls: the loop then yields before its next operation.
    bool yield_due() {
        if (++since_yield_ < turns) return false;
        since_yield_ = 0;
        return true;
    }

  private:
    static constexpr int turns = 16;

    decltype(boost::asio::bind_immediate_executor(std::declval<Executor>(),
                                                  use_tuple_on<Executor>)) token_;
    int since_yield_ = 0;
};

}  // namespace korvel::control
