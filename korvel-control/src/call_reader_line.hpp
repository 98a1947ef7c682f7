#pragma once
// The line in which a call's next_event readers wait for their turn at the event queue.
// A place is taken on the calling thread when the method is called, so readers are served
// in the order they asked even though their bodies start on different runtime threads.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace korvel::control::python {

class ReaderLine : public std::enable_shared_from_this<ReaderLine> {
  public:
    // One reader's place; leaving the line (or destroying the place) hands the turn on.
    class Place {
      public:
        Place(Place&& other) noexcept;
        Place& operator=(Place&&) = delete;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place();

        // Completes once every reader ahead has left. Cancelled through the awaiting
        // coroutine's cancellation slot, it throws operation_aborted.
        boost::asio::awaitable<void> turn();
        void leave();

      private:
        friend class ReaderLine;
        Place(std::shared_ptr<ReaderLine> line, std::uint64_t id);

        std::shared_ptr<ReaderLine> line_;
        std::uint64_t id_;
    };

    static std::shared_ptr<ReaderLine> create();

    Place join();

  private:
    using Signature = void(boost::system::error_code);
    using Handler = boost::asio::any_completion_handler<Signature>;

    struct Reader {
        std::uint64_t id;
        std::optional<Handler> waiting;
    };

    ReaderLine() = default;
    void wait(std::uint64_t id, Handler handler);
    void cancel(std::uint64_t id);
    void leave(std::uint64_t id);
    static void complete(Handler handler, boost::system::error_code error);

    std::mutex mutex_;
    // The front reader holds the turn.
    std::list<Reader> readers_;
    std::uint64_t next_id_ = 0;
};

}  // namespace korvel::control::python
