/*
 * Exercises LoopInbox, which queues futures and work for an asyncio loop and runs their Delivery
 * callbacks when drained. Logged deliveries write settled, done or discarded into a shared,
 * mutex-guarded Log. Each test then compares the order of the entries after a drain, or after the
 * loop closes. The fixture creates a fresh event loop per test, obtains its inbox through
 * LoopInbox::of, and closes the loop in TearDown.
 */
#include "bridge/loop_inbox.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "embedded_python.hpp"

namespace korvel::control::python {
namespace {

using testing::evaluate;
using testing::run;
using testing::wait_detached;

// What the inbox did with each item, in order; runtime threads write to it too.
struct Log {
    void add(std::string entry) {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(entry));
    }
    // Hands back everything logged so far and leaves the log empty, so each check sees only the
    // entries written since the previous one.
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(entries, {});
    }

    std::mutex mutex;
    std::vector<std::string> entries;
};

class Logged : public Delivery {
  public:
    Logged(std::shared_ptr<Log> log, std::string name)
        : log_(std::move(log)), name_(std::move(name)) {}
    void complete(PyObject* future) override {
        // Deliveries posted with a future receive it here and log settled; work from
        // post_streamed_work receives nullptr and logs done, as the first test's expected entries
        // show.
        log_->add(name_ + (future != nullptr ? " settled" : " done"));
    }
    void discard() override { log_->add(name_ + " discarded"); }

  protected:
    std::shared_ptr<Log> log_;
    std::string name_;
};

class LoopInboxTest : public testing::PythonTest {
  protected:
    void SetUp() override {
        PythonTest::SetUp();
        run("import asyncio\n"
            "loop = asyncio.new_event_loop()\n");
        inbox = LoopInbox::of(evaluate("loop").get());
    }
    void TearDown() override {
        run("loop.close()\n");
        PythonTest::TearDown();
    }

    PyRef new_future() { return evaluate("loop.create_future()"); }

    std::shared_ptr<Log> log = std::make_shared<Log>();
    // Held as a shared_ptr so Reentering can keep it, and so the last test can count its owners.
    std::shared_ptr<LoopInbox> inbox;
};

TEST_F(LoopInboxTest, WorkIsDoneInTheDrainInTurnWithTheCompletions) {
    inbox->post(new_future(), std::make_unique<Logged>(log, "first"));
    inbox->post_streamed_work(std::make_unique<Logged>(log, "work"));
    inbox->post_streamed(new_future(), std::make_unique<Logged>(log, "last"));
    inbox->drain();
    EXPECT_EQ(log->taken(),
              (std::vector<std::string>{"first settled", "work done", "last settled"}));
}

// Posts more work and drains again from inside the drain, as an eager task's first step may.
class Reentering final : public Logged {
  public:
    Reentering(std::shared_ptr<Log> log, std::shared_ptr<LoopInbox> inbox)
        : Logged(std::move(log), "reentering"), inbox_(std::move(inbox)) {}
    void complete(PyObject* future) override {
        inbox_->post_streamed_work(std::make_unique<Logged>(log_, "posted inside"));
        inbox_->drain();
        Logged::complete(future);
    }

  private:
    std::shared_ptr<LoopInbox> inbox_;
};

TEST_F(LoopInboxTest, ADrainFromInsideADrainLeavesEverythingInTheOrderPosted) {
    inbox->post_streamed_work(std::make_unique<Reentering>(log, inbox));
    inbox->post_streamed_work(std::make_unique<Logged>(log, "posted before"));
    inbox->drain();
    // The nested drain ran nothing. Reentering logs only after its nested drain returns, yet
    // posted before still follows it, and posted inside is left for the next drain.
    EXPECT_EQ(log->taken(), (std::vector<std::string>{"reentering done", "posted before done"}));
    inbox->drain();
    EXPECT_EQ(log->taken(), (std::vector<std::string>{"posted inside done"}));
}

// Tells the test once it is discarded.
class Awaited final : public Logged {
  public:
    Awaited(std::shared_ptr<Log> log, std::promise<void>& discarded)
        : Logged(std::move(log), "after closing"), discarded_(discarded) {}
    void discard() override {
        Logged::discard();
        discarded_.set_value();
    }

  private:
    std::promise<void>& discarded_;
};

TEST_F(LoopInboxTest, AClosedLoopsInboxDiscardsWhatWasDueAndWhatComesLater) {
    inbox->post_streamed_work(std::make_unique<Logged>(log, "due"));
    inbox->post(new_future(), std::make_unique<Logged>(log, "due future"));
    // Closing the loop discards both due items at once, in posting order, without any drain being
    // called.
    run("loop.close()\n");
    EXPECT_EQ(log->taken(), (std::vector<std::string>{"due discarded", "due future discarded"}));

    std::promise<void> discarded;
    auto done = discarded.get_future();
    // Work posted after closing is discarded on a runtime thread, so the test waits on the promise
    // that Awaited fulfils from discard.
    inbox->post_streamed_work(std::make_unique<Awaited>(log, discarded));
    wait_detached(done);
    EXPECT_EQ(log->taken(), (std::vector<std::string>{"after closing discarded"}));
    // Nothing left holds the inbox but this test, once the runtime thread that discarded
    // the work has returned from the step that held it.
    const auto deadline =
        std::chrono::steady_clock::now() + control::testing::scaled(std::chrono::seconds(30));
    // Polled under a deadline scaled for slow runs, because the runtime thread may briefly keep
    // its reference after fulfilling the promise; 2 is the count expected once it lets go.
    while (inbox.use_count() > 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(inbox.use_count(), 2);
}

}  // namespace
}  // namespace korvel::control::python
