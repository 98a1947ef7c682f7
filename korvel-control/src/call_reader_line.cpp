/*
 * Keeps a first-in, first-out line of readers under one mutex, and the reader at the front holds
 * the turn. join gives each reader a new id and a Place that holds a reference to the line. turn
 * completes once that reader reaches the front; until then wait parks its handler. leave, called
 * by the Place or its destructor, removes the reader and wakes the next one if that reader is
 * already waiting. Each completion is posted to the runtime executor rather than run inline.
 */
#include "call_reader_line.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvel/control/runtime.hpp"

namespace korvel::control::python {

namespace asio = boost::asio;

ReaderLine::Place::Place(std::shared_ptr<ReaderLine> line, std::uint64_t id)
    : line_(std::move(line)), id_(id) {}

// The moved-from place keeps its id but loses line_, so only one of the two places ever leaves the
// line.
ReaderLine::Place::Place(Place&& other) noexcept : line_(std::move(other.line_)), id_(other.id_) {}

ReaderLine::Place::~Place() {
    leave();
}

void ReaderLine::Place::leave() {
    // Moving line_ out makes a second leave, or the destructor after an explicit leave, do
    // nothing.
    if (auto line = std::move(line_)) line->leave(id_);
}

asio::awaitable<void> ReaderLine::Place::turn() {
    // The copy keeps the line alive while the coroutine is suspended, even if the place leaves
    // meanwhile; a place that has already left completes at once.
    auto line = line_;
    if (!line) co_return;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
        [line, id = id_](auto handler) { line->wait(id, std::move(handler)); },
        asio::use_awaitable);
}

std::shared_ptr<ReaderLine> ReaderLine::create() {
    return std::shared_ptr<ReaderLine>(new ReaderLine());
}

ReaderLine::Place ReaderLine::join() {
    std::lock_guard lock(mutex_);
    const auto id = next_id_++;
    readers_.push_back(Reader{id, std::nullopt});
    return Place(shared_from_this(), id);
}

void ReaderLine::wait(std::uint64_t id, Handler handler) {
    std::unique_lock lock(mutex_);
    auto reader = std::ranges::find(readers_, id, &Reader::id);
    // With readers [3, 5], wait(3) completes at once and wait(5) parks; an id no longer in the
    // line also completes at once, with no error.
    if (reader == readers_.begin() || reader == readers_.end()) {
        lock.unlock();
        complete(std::move(handler), {});
        return;
    }
    // Assigned under the lock, so the turn cannot be handed over before the slot is set.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
        slot.assign([weak = weak_from_this(), id](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto self = weak.lock()) self->cancel(id);
        });
    }
    reader->waiting.emplace(std::move(handler));
}

void ReaderLine::cancel(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    auto reader = std::ranges::find(readers_, id, &Reader::id);
    // Nothing to do when the reader has left or when leave has already taken its handler to hand
    // it the turn.
    if (reader == readers_.end() || !reader->waiting) return;
    Handler handler = std::move(*reader->waiting);
    reader->waiting.reset();
    lock.unlock();
    complete(std::move(handler), asio::error::operation_aborted);
}

void ReaderLine::leave(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    auto reader = std::ranges::find(readers_, id, &Reader::id);
    if (reader == readers_.end()) return;
    const bool had_turn = reader == readers_.begin();
    readers_.erase(reader);
    // Only the front reader's departure passes the turn on; if the next reader has not called wait
    // yet, its own wait finds it at the front and completes at once.
    if (!had_turn || readers_.empty() || !readers_.front().waiting) return;
    Handler handler = std::move(*readers_.front().waiting);
    readers_.front().waiting.reset();
    lock.unlock();
    complete(std::move(handler), {});
}

void ReaderLine::complete(Handler handler, boost::system::error_code error) {
    // Never resumed inline: the caller may be a leaving reader's own frame.
    asio::post(runtime_executor(), asio::append(std::move(handler), error));
}

}  // namespace korvel::control::python
