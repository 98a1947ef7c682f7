// The coroutine-free side of a call's event queue: take at once, wait with a handoff,
// withdraw, give back; one line shared with coroutine readers.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "../src/event_queue.hpp"

namespace korvel::control {
namespace {

QueuedEvent item(std::string name) {
    EventFrame frame;
    frame.type = FrameType::Event;
    frame.event = std::move(name);
    frame.channel = "ch-1";
    return QueuedEvent::from_event(std::move(frame));
}

std::string name_of(const std::optional<QueuedEvent>& queued) {
    return queued ? std::string(queued->kind.name()) : std::string("<end>");
}

// Records what each handoff was given.
struct Readers {
    EventHandoff reader(std::string label) {
        return [this, label](std::optional<QueuedEvent> queued) {
            served.push_back(label + ":" + name_of(queued));
        };
    }
    std::vector<std::string> served;
};

struct Fixture : ::testing::Test {
    std::shared_ptr<EventQueue> queue = EventQueue::create();
    Readers readers;

    // The taken item's name, or "<waiting>" with the ticket kept in `ticket`.
    std::string take(const std::string& label, EventTicket* ticket = nullptr) {
        auto taken = queue->take_or_wait(readers.reader(label));
        if (auto* now = std::get_if<std::optional<QueuedEvent>>(&taken)) return name_of(*now);
        if (ticket != nullptr) *ticket = std::get<EventTicket>(taken);
        return "<waiting>";
    }
};

TEST_F(Fixture, AQueuedItemIsTakenAtOnceAndAWaitingReaderIsHandedTheNext) {
    queue->push(item("PlayStarted"));
    EXPECT_EQ(take("a"), "PlayStarted");
    EXPECT_EQ(take("b"), "<waiting>");
    EXPECT_EQ(take("c"), "<waiting>");
    queue->push(item("PlayFinished"));
    queue->push(item("ChannelDtmfReceived"));
    queue->push(item("StasisEnd"));
    EXPECT_EQ(readers.served,
              (std::vector<std::string>{"b:PlayFinished", "c:ChannelDtmfReceived"}));
    // Nobody is ahead any more, so the rest is taken at once, then the end.
    EXPECT_EQ(take("d"), "StasisEnd");
    queue->close_sender();
    EXPECT_EQ(take("e"), "<end>");
}

TEST_F(Fixture, AReaderBehindAWaitingOneWaitsEvenWhenTheQueueEnds) {
    EXPECT_EQ(take("a"), "<waiting>");
    EXPECT_EQ(take("b"), "<waiting>");
    queue->close_sender();
    EXPECT_EQ(readers.served, (std::vector<std::string>{"a:<end>", "b:<end>"}));
}

TEST_F(Fixture, AWithdrawnReaderIsSkippedAndAServedOneCannotWithdraw) {
    EventTicket first = 0;
    EventTicket second = 0;
    EXPECT_EQ(take("a", &first), "<waiting>");
    EXPECT_EQ(take("b", &second), "<waiting>");
    EXPECT_TRUE(queue->withdraw(first));
    queue->push(item("PlayStarted"));
    EXPECT_FALSE(queue->withdraw(second));
    EXPECT_EQ(readers.served, (std::vector<std::string>{"b:PlayStarted"}));
}

TEST_F(Fixture, AGivenBackItemGoesToTheNextReaderOrTheFrontOfTheQueue) {
    queue->push(item("PlayFinished"));
    queue->give_back(item("PlayStarted"));
    EXPECT_EQ(take("a"), "PlayStarted");
    EXPECT_EQ(take("b"), "PlayFinished");
    EXPECT_EQ(take("c"), "<waiting>");
    queue->give_back(item("StasisEnd"));
    EXPECT_EQ(readers.served, (std::vector<std::string>{"c:StasisEnd"}));
}

TEST_F(Fixture, AfterTheReceiverClosesAGivenBackItemIsDropped) {
    queue->close_receiver();
    queue->give_back(item("PlayStarted"));
    EXPECT_EQ(take("a"), "<end>");
}

}  // namespace
}  // namespace korvel::control
