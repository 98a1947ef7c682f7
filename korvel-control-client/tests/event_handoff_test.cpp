// The coroutine-free side of a call's event queue: take at once, wait with a handoff,
// withdraw, give back; one line shared with coroutine readers.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calls/event_queue.hpp"

namespace korvel::control {
namespace {

QueuedEvent item(std::string name) {
    EventFrame frame;
    frame.type = FrameType::Event;
    frame.event = std::move(name);
    frame.channel = "ch-1";
    auto kind = EventKind::from_str(frame.event);
    return QueuedEvent{std::move(frame), std::move(kind)};
}

EventItem node(std::string name) {
    return std::make_unique<QueuedEvent>(item(std::move(name)));
}

std::string name_of(const EventItem& queued) {
    return queued ? std::string(queued->kind.name()) : std::string("<end>");
}

// Records what each handoff was given.
struct Readers {
    EventHandoff reader(std::string label) {
        return [this, label](EventItem queued) { served.push_back(label + ":" + name_of(queued)); };
    }
    std::vector<std::string> served;
};

struct Fixture : ::testing::Test {
    std::shared_ptr<EventQueue> queue = EventQueue::create();
    Readers readers;

    // The taken item's name, or "<waiting>" with the reader in line under `ticket`.
    std::string take(const std::string& label, EventTicket ticket = 0) {
        auto taken = queue->take_or_wait(ticket, readers.reader(label));
        return taken ? name_of(*taken) : "<waiting>";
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
    EXPECT_EQ(take("a", 1), "<waiting>");
    EXPECT_EQ(take("b", 2), "<waiting>");
    EXPECT_TRUE(queue->withdraw(1));
    queue->push(item("PlayStarted"));
    EXPECT_FALSE(queue->withdraw(2));
    EXPECT_EQ(readers.served, (std::vector<std::string>{"b:PlayStarted"}));
}

TEST_F(Fixture, AGivenBackItemGoesToTheNextReaderOrTheFrontOfTheQueue) {
    queue->push(item("PlayFinished"));
    queue->give_back(node("PlayStarted"));
    EXPECT_EQ(take("a"), "PlayStarted");
    EXPECT_EQ(take("b"), "PlayFinished");
    EXPECT_EQ(take("c"), "<waiting>");
    queue->give_back(node("StasisEnd"));
    EXPECT_EQ(readers.served, (std::vector<std::string>{"c:StasisEnd"}));
}

// Readers take what was queued in one go; what comes meanwhile, a given-back item and the
// ends of the queue must still keep frame order.
TEST_F(Fixture, ItemsPushedWhileReadersHoldABatchComeAfterIt) {
    queue->push(item("PlayStarted"));
    queue->push(item("PlayFinished"));
    EXPECT_EQ(take("a"), "PlayStarted");
    queue->push(item("ChannelDtmfReceived"));
    queue->give_back(node("PlayStarted"));
    queue->push(item("StasisEnd"));
    queue->close_sender();
    std::vector<std::string> taken;
    for (std::string name; (name = take("r")) != "<end>";) taken.push_back(name);
    EXPECT_EQ(taken, (std::vector<std::string>{"PlayStarted", "PlayFinished", "ChannelDtmfReceived",
                                               "StasisEnd"}));
}

TEST_F(Fixture, ClosingTheReceiverDropsTheReadersBatchToo) {
    queue->push(item("PlayStarted"));
    queue->push(item("PlayFinished"));
    EXPECT_EQ(take("a"), "PlayStarted");
    queue->close_receiver();
    EXPECT_EQ(take("b"), "<end>");
    EXPECT_FALSE(queue->push(item("StasisEnd")));
}

TEST_F(Fixture, AfterTheReceiverClosesAGivenBackItemIsDropped) {
    queue->close_receiver();
    queue->give_back(node("PlayStarted"));
    EXPECT_EQ(take("a"), "<end>");
}

}  // namespace
}  // namespace korvel::control
