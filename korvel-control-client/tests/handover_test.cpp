#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ssl/context.hpp>

#include "korvel/control/frame_consumer.hpp"
#include "korvel/control/session.hpp"
#include "support/event_payload.hpp"
#include "support/test_peer.hpp"
#include "support/tls_certificates.hpp"

namespace korvel::control {
namespace {

namespace asio = boost::asio;
using testing::Opcode;
using testing::PeerConnection;
using testing::TestPeer;
using namespace std::chrono_literals;

// A thread of its own that consumes frames as an event loop does: it polls the descriptors
// it was given and calls read_ready on each one that is readable. Paused, it calls none, as a
// loop held up by user code would, until it is resumed.
class PollingConsumer final : public FrameConsumer {
  public:
    // A descriptor it was given, and the socket it was a descriptor of.
    struct Given {
        int fd;
        ino_t socket;
    };

    PollingConsumer() : thread_([this] { run(); }) { id_ = thread_.get_id(); }
    ~PollingConsumer() override {
        stop();
        ::close(wake_);
    }

    void watch(int fd, std::shared_ptr<ConsumerReads> reads) override {
        struct stat status{};
        ::fstat(fd, &status);
        {
            std::lock_guard lock(mutex_);
            given_.push_back(Given{fd, status.st_ino});
            adopted_.push_back(Watched{fd, std::move(reads)});
        }
        wake();
    }

    std::thread::id thread() const override { return id_; }

    // Runs `task` on the consumer's thread, between its reads.
    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake();
    }

    // What `check` gives on the consumer's thread, which owns the descriptors it watches;
    // false when it does not run in time.
    bool on_its_thread(std::function<bool()> check) {
        auto checked = std::make_shared<std::promise<bool>>();
        auto outcome = checked->get_future();
        post([checked, check = std::move(check)] { checked->set_value(check()); });
        return outcome.wait_for(testing::default_wait) == std::future_status::ready &&
               outcome.get();
    }

    // True once the thread calls read_ready no more, until `resume`.
    bool pause() {
        std::unique_lock lock(mutex_);
        pause_wanted_ = true;
        wake();
        return changed_.wait_for(lock, testing::default_wait, [&] { return paused_; });
    }

    void resume() {
        {
            std::lock_guard lock(mutex_);
            pause_wanted_ = false;
        }
        changed_.notify_all();
    }

    std::uint64_t calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // True once read_ready has been called more than `seen` times in all.
    bool wait_for_call_after(std::uint64_t seen, std::chrono::microseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return calls_ > seen; });
    }

    // True once every descriptor given has been closed after its read_ready said false.
    bool wait_until_every_watch_ended(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout,
                                 [&] { return !given_.empty() && ended_.size() == given_.size(); });
    }

    std::vector<Given> given() const {
        std::lock_guard lock(mutex_);
        return given_;
    }

    // Ends the thread; what it still watches it closes, as a loop that closes does.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        wake();
        if (thread_.joinable()) thread_.join();
    }

  private:
    struct Watched {
        int fd;
        std::shared_ptr<ConsumerReads> reads;
    };

    void wake() {
        const std::uint64_t one = 1;
        static_cast<void>(::write(wake_, &one, sizeof one));
    }

    void run() {
        std::vector<Watched> watched;
        std::vector<pollfd> polled;
        for (;;) {
            std::vector<std::function<void()>> tasks;
            {
                std::unique_lock lock(mutex_);
                if (pause_wanted_ && !stopping_) {
                    paused_ = true;
                    changed_.notify_all();
                    changed_.wait(lock, [&] { return !pause_wanted_ || stopping_; });
                    paused_ = false;
                }
                if (stopping_) break;
                for (auto& adopted : adopted_) watched.push_back(std::move(adopted));
                adopted_.clear();
                tasks.swap(tasks_);
            }
            for (auto& task : tasks) task();
            polled.assign(1, pollfd{wake_, POLLIN, 0});
            for (const auto& each : watched) polled.push_back(pollfd{each.fd, POLLIN, 0});
            if (::poll(polled.data(), polled.size(), -1) < 0) continue;
            if (polled[0].revents != 0) {
                std::uint64_t count = 0;
                static_cast<void>(::read(wake_, &count, sizeof count));
            }
            for (std::size_t i = 1; i < polled.size(); ++i) {
                if (polled[i].revents == 0) continue;
                auto& each = watched[i - 1];
                const bool reading = each.reads->read_ready();
                if (!reading) {
                    ::close(each.fd);
                    each.reads.reset();
                }
                {
                    std::lock_guard lock(mutex_);
                    ++calls_;
                    if (!reading) ended_.push_back(each.fd);
                }
                changed_.notify_all();
            }
            std::erase_if(watched, [](const Watched& each) { return !each.reads; });
        }
        for (const auto& each : watched) ::close(each.fd);
    }

    const int wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Watched> adopted_;
    std::vector<std::function<void()>> tasks_;
    std::vector<Given> given_;
    std::vector<int> ended_;
    std::uint64_t calls_ = 0;
    bool pause_wanted_ = false;
    bool paused_ = false;
    bool stopping_ = false;
    std::thread::id id_;
    // Last: the thread starts once everything it touches is made.
    std::thread thread_;
};

struct Arrival {
    int n;
    std::thread::id thread;
};

// Keeps each event's number and the thread that read it, and gives sessions the consumer.
class NumberedEvents final : public SessionEventSink {
  public:
    explicit NumberedEvents(std::shared_ptr<FrameConsumer> consumer)
        : consumer_(std::move(consumer)) {}

    void dispatch_event(EventFrame frame, const std::shared_ptr<CallTransport>&) override {
        const int n = testing::payload_of(frame).value("n", -1);
        {
            std::lock_guard lock(mutex_);
            arrivals_.push_back(Arrival{n, std::this_thread::get_id()});
        }
        arrived_.notify_all();
    }

    std::shared_ptr<FrameConsumer> frame_consumer() const override { return consumer_; }

    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return arrivals_.size();
    }

    // True once more than `seen` events have arrived, or all `of` have.
    bool wait_for_more_than(std::size_t seen, std::chrono::microseconds timeout,
                            std::size_t of = SIZE_MAX) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, timeout,
                                 [&] { return arrivals_.size() > seen || arrivals_.size() >= of; });
    }

    bool wait_for(std::size_t count, std::chrono::milliseconds timeout = testing::default_wait) {
        return count == 0 || wait_for_more_than(count - 1, timeout);
    }

    std::vector<Arrival> arrivals() const {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }

  private:
    const std::shared_ptr<FrameConsumer> consumer_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Arrival> arrivals_;
};

std::string numbered_event(int n) {
    return Json{{"type", "event"}, {"event", "ChannelDtmfReceived"}, {"payload", {{"n", n}}}}
        .dump();
}

// Events [from, to) as one write of the peer, so that they arrive together.
std::string numbered_burst(int from, int to) {
    std::string burst;
    for (int n = from; n < to; ++n)
        burst += testing::frame_bytes(Opcode::Text, true, numbered_event(n));
    return burst;
}

// Counts since `before`.
FramesRead frames_read_since(const FramesRead& before) {
    const auto now = frames_read();
    return {now.consumer - before.consumer, now.lane - before.lane};
}

// The numbers of the events that arrived, in their order.
std::vector<int> numbers(const std::vector<Arrival>& arrivals) {
    std::vector<int> seen;
    for (const auto& arrival : arrivals) seen.push_back(arrival.n);
    return seen;
}

std::vector<int> zero_to(int count) {
    std::vector<int> expected(static_cast<std::size_t>(count));
    for (int n = 0; n < count; ++n) expected[static_cast<std::size_t>(n)] = n;
    return expected;
}

const testing::TestCertificates& certificates() {
    static const testing::TestCertificates made = testing::make_test_certificates();
    return made;
}

// The client side of TLS, trusting only the test CA. It lives until the process ends,
// because a session's tasks may still hold their stream after a test returns.
asio::ssl::context& client_tls_context() {
    static asio::ssl::context context = [] {
        asio::ssl::context made(asio::ssl::context::tls_client);
        made.add_certificate_authority(asio::buffer(certificates().ca_pem));
        made.set_verify_mode(asio::ssl::verify_peer);
        return made;
    }();
    return context;
}

// A session on a connection of its own to a peer of its own, plain or over TLS, whose frames
// a PollingConsumer of its own consumes.
class ConsumedSession {
  public:
    ConsumedSession(bool tls, Duration idle_timeout) {
        testing::PeerOptions options;
        if (tls)
            options.tls = testing::make_server_tls_context(certificates().server_cert_pem,
                                                           certificates().server_key_pem);
        peer = std::make_unique<TestPeer>(options);
        if (tls) {
            auto [client, accepted] = testing::connect_tls(*peer, client_tls_context());
            start(std::move(client), std::move(accepted), idle_timeout);
        } else {
            auto [client, accepted] = testing::connect_plain(*peer);
            start(std::move(client), std::move(accepted), idle_timeout);
        }
    }

    // The reader sees its connection end before the consumer stops.
    ~ConsumedSession() {
        server.reset();
        peer.reset();
        testing::run_blocking(session->closed());
        consumer->stop();
    }

    // Pushes events [from, to), each as a write of its own or all in one.
    bool push(int from, int to, bool together) {
        if (together) return server->send_raw(numbered_burst(from, to));
        for (int n = from; n < to; ++n)
            if (!server->send_text(numbered_event(n))) return false;
        return true;
    }

    const std::shared_ptr<PollingConsumer> consumer = std::make_shared<PollingConsumer>();
    const std::shared_ptr<NumberedEvents> events = std::make_shared<NumberedEvents>(consumer);
    std::unique_ptr<TestPeer> peer;
    std::optional<PeerConnection> server;
    std::shared_ptr<Session> session;

  private:
    template <class Connection>
    void start(Connection client, PeerConnection accepted, Duration idle_timeout) {
        server.emplace(std::move(accepted));
        session = Session::start(std::move(client), make_request_counter(), Duration{60, 0},
                                 idle_timeout, events);
    }
};

// Short enough that the keep-alive looks at the consumer every tenth of a second, long enough
// for the peer to answer its pings on a busy machine.
const Duration short_idle_timeout = testing::scaled(Duration{1, 500'000'000});
// Far more than the lane needs to take the reads over from a paused consumer.
const std::chrono::milliseconds takeover_wait = testing::scaled(10s);

struct Transport {
    const char* name;
    bool tls;
};

void PrintTo(const Transport& transport, std::ostream* out) {
    *out << transport.name;
}

const Transport transports[] = {{"Plain", false}, {"Tls", true}};

class Handover : public ::testing::TestWithParam<Transport> {};

TEST_P(Handover, EveryEventIsReadOnTheConsumerInOrder) {
    ConsumedSession opened(GetParam().tls, testing::default_idle_timeout);
    const auto before = frames_read();
    // A batch at a time: a turn of the consumer handles this many frames without handing
    // any to the lane.
    constexpr int batch = 40;
    constexpr int count = 400;
    for (int from = 0; from < count; from += batch) {
        ASSERT_TRUE(opened.push(from, from + batch, from / batch % 2 == 0));
        ASSERT_TRUE(opened.events->wait_for(static_cast<std::size_t>(from + batch)))
            << opened.events->count() << " events arrived";
    }

    const auto arrivals = opened.events->arrivals();
    EXPECT_EQ(numbers(arrivals), zero_to(count));
    for (const auto& arrival : arrivals)
        ASSERT_EQ(arrival.thread, opened.consumer->thread()) << "event " << arrival.n;
    const auto read = frames_read_since(before);
    EXPECT_EQ(read.consumer, static_cast<std::uint64_t>(count));
    EXPECT_EQ(read.lane, 0u);
    EXPECT_EQ(opened.consumer->given().size(), 1u);
}

// What came back for each command, and the thread it came back on.
class Replies {
  public:
    void add(const Json& sent, Result<Json> outcome) {
        {
            std::lock_guard lock(mutex_);
            got_.push_back(Got{sent, std::move(outcome), std::this_thread::get_id()});
        }
        arrived_.notify_all();
    }

    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, testing::default_wait, [&] { return got_.size() >= count; });
    }

    struct Got {
        Json sent;
        Result<Json> outcome;
        std::thread::id thread;
    };

    std::vector<Got> got() {
        std::lock_guard lock(mutex_);
        return got_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Got> got_;
};

void send_numbered(Session& session, const std::shared_ptr<Replies>& replies,
                   const std::string& from, int n) {
    const Json args{{"from", from}, {"n", n}};
    session.send_command(
        Command{std::string("sip"), "answer", nullptr, args},
        [replies, args](Result<Json> outcome) { replies->add(args, std::move(outcome)); });
}

// A command sent on the consumer's thread is written there, one sent elsewhere on the lane;
// both kinds share the socket, and neither may overtake another of its own thread.
TEST_P(Handover, CommandsFromTheConsumerAndAnotherThreadAllGetTheirRepliesInOrder) {
    ConsumedSession opened(GetParam().tls, testing::default_idle_timeout);
    const auto before = frames_read();
    constexpr int each = 100;
    auto replies = std::make_shared<Replies>();
    auto& session = *opened.session;
    for (int n = 0; n < each; ++n)
        opened.consumer->post(
            [&session, replies, n] { send_numbered(session, replies, "consumer", n); });
    std::jthread other([&session, replies] {
        for (int n = 0; n < each; ++n) send_numbered(session, replies, "other", n);
    });

    std::map<std::string, int> next{{"consumer", 0}, {"other", 0}};
    for (int i = 0; i < 2 * each; ++i) {
        auto text = opened.server->read_text();
        ASSERT_TRUE(text) << i << " commands arrived";
        const auto command = Json::parse(*text);
        const auto& args = command.at("args");
        const auto from = args.at("from").get<std::string>();
        ASSERT_EQ(args.at("n").get<int>(), next[from]++) << "from " << from;
        Json reply{{"id", command.at("id")}, {"type", "reply"}, {"status", "ok"}, {"result", args}};
        ASSERT_TRUE(opened.server->send_text(reply.dump()));
    }
    other.join();

    ASSERT_TRUE(replies->wait_for(2 * each));
    for (const auto& got : replies->got()) {
        ASSERT_TRUE(got.outcome) << got.sent << ": " << got.outcome.error().fmt();
        EXPECT_EQ(*got.outcome, got.sent);
        EXPECT_EQ(got.thread, opened.consumer->thread()) << got.sent;
    }
    const auto read = frames_read_since(before);
    EXPECT_EQ(read.consumer, static_cast<std::uint64_t>(2 * each));
    EXPECT_EQ(read.lane, 0u);
}

// Pushes events one at a time from `n` on until `in_a_row` of them in a row were read on the
// consumer's thread: a look that comes as a frame arrives, or while a busy machine keeps the
// consumer's thread waiting, hands the reads to the lane until the consumer's next read. The
// next number to push; none when the lane kept the reads.
std::optional<int> push_until_read_on_consumer(ConsumedSession& opened, int n, int in_a_row) {
    auto& events = *opened.events;
    const int limit = n + 500;
    for (int seen = 0; seen < in_a_row; ++n) {
        if (n == limit || !opened.push(n, n + 1, false) ||
            !events.wait_for(static_cast<std::size_t>(n + 1)))
            return std::nullopt;
        seen = events.arrivals().back().thread == opened.consumer->thread() ? seen + 1 : 0;
    }
    return n;
}

TEST_P(Handover, APausedConsumersFramesAreReadByTheLaneUntilItResumes) {
    ConsumedSession opened(GetParam().tls, short_idle_timeout);
    auto& consumer = *opened.consumer;
    auto& events = *opened.events;
    constexpr int in_a_row = 20;
    const auto started = push_until_read_on_consumer(opened, 0, in_a_row);
    ASSERT_TRUE(started) << "the consumer never read";
    const int first = *started;

    // Paused: the lane takes the reads over, and reads both the events and the reply.
    const auto before_pause = frames_read();
    ASSERT_TRUE(consumer.pause());
    const auto calls_at_pause = consumer.calls();
    constexpr int paused = 20;
    ASSERT_TRUE(opened.push(first, first + paused, false));
    auto replies = std::make_shared<Replies>();
    send_numbered(*opened.session, replies, "other", 0);
    auto command = Json::parse(opened.server->read_text().value_or("{}"));
    ASSERT_TRUE(command.contains("id"));
    Json reply{{"id", command.at("id")}, {"type", "reply"}, {"status", "ok"}, {"result", 1}};
    ASSERT_TRUE(opened.server->send_text(reply.dump()));
    ASSERT_TRUE(events.wait_for(static_cast<std::size_t>(first + paused), takeover_wait))
        << events.count() - static_cast<std::size_t>(first)
        << " events arrived while the consumer was paused";
    ASSERT_TRUE(replies->wait_for(1));
    EXPECT_TRUE(replies->got()[0].outcome);
    EXPECT_EQ(consumer.calls(), calls_at_pause);
    const auto arrivals = events.arrivals();
    for (auto arrival = arrivals.begin() + first; arrival != arrivals.end(); ++arrival)
        EXPECT_NE(arrival->thread, consumer.thread()) << "event " << arrival->n;
    const auto while_paused = frames_read_since(before_pause);
    EXPECT_EQ(while_paused.consumer, 0u);
    EXPECT_EQ(while_paused.lane, static_cast<std::uint64_t>(paused + 1));

    // Resumed: the consumer's next read hands the reads back.
    consumer.resume();
    const auto before_resume = frames_read();
    const auto resumed = push_until_read_on_consumer(opened, first + paused, in_a_row);
    ASSERT_TRUE(resumed) << "the lane kept the reads";
    EXPECT_GE(frames_read_since(before_resume).consumer, static_cast<std::uint64_t>(in_a_row));
    EXPECT_EQ(numbers(events.arrivals()), zero_to(*resumed));
    EXPECT_EQ(consumer.given().size(), 1u);
}

// The consumer pauses and resumes about every millisecond while the peer pushes, and now
// and then stays paused until the lane has read: hand-overs meet frames at every point of
// their way.
TEST_P(Handover, AStormOfPausesLosesDuplicatesAndReordersNoEvent) {
    ConsumedSession opened(GetParam().tls, short_idle_timeout);
    auto& consumer = *opened.consumer;
    auto& events = *opened.events;
    constexpr int count = 3000;
    constexpr int long_pause_every = 40;
    const auto beat = std::chrono::microseconds(1000);

    // One burst of one to eight events per pause, pushed from a thread of its own.
    std::mutex mutex;
    std::condition_variable paused_again;
    int pauses = 0;
    bool pushed_all = true;
    std::jthread pusher([&] {
        int n = 0;
        for (int burst = 0; n < count; ++burst) {
            {
                std::unique_lock lock(mutex);
                paused_again.wait_for(lock, testing::default_wait, [&] { return pauses > burst; });
            }
            const int to = std::min(count, n + 1 + burst % 8);
            if (!opened.push(n, to, burst % 3 != 0)) {
                std::lock_guard lock(mutex);
                pushed_all = false;
                return;
            }
            n = to;
        }
    });

    // However the storm ends, the pusher waits for no further pause.
    struct ReleasePusher {
        std::mutex& mutex;
        std::condition_variable& paused_again;
        int& pauses;
        ~ReleasePusher() {
            {
                std::lock_guard lock(mutex);
                pauses = count;
            }
            paused_again.notify_all();
        }
    } release_pusher{mutex, paused_again, pauses};

    const auto before = frames_read();
    std::size_t lane_reads = 0;
    for (int cycle = 0; cycle < 4 * count && events.count() < count; ++cycle) {
        ASSERT_TRUE(consumer.pause());
        {
            std::lock_guard lock(mutex);
            ++pauses;
        }
        paused_again.notify_all();
        const auto at_pause = events.count();
        if (cycle % long_pause_every == long_pause_every - 1) {
            ASSERT_TRUE(events.wait_for_more_than(at_pause, takeover_wait, count))
                << "nothing read while paused, " << at_pause << " events arrived";
            lane_reads += events.count() - at_pause;
        } else {
            events.wait_for_more_than(at_pause, beat, count);
        }
        const auto calls = consumer.calls();
        consumer.resume();
        consumer.wait_for_call_after(calls, beat);
    }
    pusher.join();
    ASSERT_TRUE(pushed_all);

    ASSERT_TRUE(events.wait_for(count, takeover_wait)) << events.count() << " events arrived";
    const auto arrivals = events.arrivals();
    EXPECT_EQ(numbers(arrivals), zero_to(count));
    const auto read = frames_read_since(before);
    EXPECT_EQ(read.consumer + read.lane, static_cast<std::uint64_t>(count));
    EXPECT_GT(lane_reads, 0u);
    // The consumer took the reads back from the lane during the storm.
    const auto handed_back = std::adjacent_find(
        arrivals.begin(), arrivals.end(), [&](const Arrival& before, const Arrival& after) {
            return before.thread != consumer.thread() && after.thread == consumer.thread();
        });
    EXPECT_NE(handed_back, arrivals.end());
    EXPECT_EQ(consumer.given().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Session, Handover, ::testing::ValuesIn(transports),
                         [](const auto& info) { return std::string(info.param.name); });

enum class End { PeerCloses, PeerDropsTcp, PeerResetsTcp, SessionStops };

struct Ending {
    const char* name;
    End end;
};

const Ending endings[] = {{"PeerCloses", End::PeerCloses},
                          {"PeerDropsTcp", End::PeerDropsTcp},
                          {"PeerResetsTcp", End::PeerResetsTcp},
                          {"SessionStops", End::SessionStops}};

void PrintTo(const Ending& ending, std::ostream* out) {
    *out << ending.name;
}

class ConnectionEnd : public ::testing::TestWithParam<std::tuple<Transport, Ending>> {};

// Whether `fd` is still a descriptor of the socket `socket`; a number closed and given out
// again names something else.
bool still_open(int fd, ino_t socket) {
    struct stat status{};
    if (::fstat(fd, &status) != 0) return false;
    return S_ISSOCK(status.st_mode) && status.st_ino == socket;
}

// The consumer owns the descriptor it watches: once the connection has ended, read_ready must
// say so, or the descriptor and the socket behind it stay open for as long as the session is
// kept.
TEST_P(ConnectionEnd, EndsTheConsumersWatchAndItsDescriptor) {
    const auto& [transport, ending] = GetParam();
    ConsumedSession opened(transport.tls, testing::default_idle_timeout);
    auto& consumer = *opened.consumer;
    ASSERT_TRUE(push_until_read_on_consumer(opened, 0, 1));
    const auto given = consumer.given();
    ASSERT_EQ(given.size(), 1u);
    ASSERT_TRUE(consumer.on_its_thread(
        [watched = given[0]] { return still_open(watched.fd, watched.socket); }));

    switch (ending.end) {
        case End::PeerCloses:
            ASSERT_TRUE(opened.server->send_close());
            break;
        case End::PeerDropsTcp:
            opened.server->close_tcp();
            break;
        case End::PeerResetsTcp:
            opened.server->reset_tcp();
            break;
        case End::SessionStops:
            opened.session->signal_writer_stop();
            opened.session->close();
            break;
    }
    testing::run_blocking(opened.session->closed());

    // The test still holds the session, as a call of the connection would.
    const auto calls = consumer.calls();
    ASSERT_TRUE(consumer.wait_until_every_watch_ended(testing::default_wait))
        << "read_ready was called " << consumer.calls() - calls
        << " times since the session closed, and never said false";
    EXPECT_FALSE(still_open(given[0].fd, given[0].socket));
}

INSTANTIATE_TEST_SUITE_P(Session, ConnectionEnd,
                         ::testing::Combine(::testing::ValuesIn(transports),
                                            ::testing::ValuesIn(endings)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace korvel::control
