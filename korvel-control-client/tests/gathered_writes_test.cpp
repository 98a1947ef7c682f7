// The layer that sends a batch in one write: kept bytes leave in order, a write that comes
// while they are being sent is kept behind them, a failed send fails what follows, and a kept
// write completes at once only where its handler asks for that.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "korvel/control/wire/gathered_writes.hpp"
#include "session/inline_completions.hpp"
#include "support/loopback_pair.hpp"

namespace korvel::control {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Writer = GatheredWrites<beast::tcp_stream>;

asio::awaitable<void> write(Writer& writer, const std::string& bytes) {
    co_await asio::async_write(writer, asio::buffer(bytes), asio::use_awaitable);
}

asio::awaitable<std::string> read(tcp::socket& reader, std::size_t size) {
    std::string received(size, '\0');
    co_await asio::async_read(reader, asio::buffer(received), asio::use_awaitable);
    co_return received;
}

// Lets every other ready task of this thread run until `done` holds.
template <class Done>
asio::awaitable<void> turns_until(Done done) {
    for (int turn = 0; turn < 100000 && !done(); ++turn) co_await asio::post(asio::use_awaitable);
}

TEST(GatheredWritesTest, KeptBytesLeaveInOrderWithALateWriteBehindThem) {
    testing::run_to_end([]() -> asio::awaitable<void> {
        auto [writer, reader] = co_await testing::connect_loopback_pair<Writer>();
        const std::string head = "head|";
        // Far more than the socket takes at once, so the release is still sending it when
        // the late write comes.
        std::string body(32 << 20, '\0');
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
        const std::string late = "|late";

        writer.hold();
        co_await write(writer, head);
        co_await write(writer, body);
        std::optional<boost::system::error_code> released;
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> { released = co_await writer.release(); },
            asio::detached);
        // The release has started its write and waits for the socket.
        co_await asio::post(asio::use_awaitable);
        EXPECT_FALSE(released);
        co_await write(writer, late);

        const auto received = co_await read(reader, head.size() + body.size() + late.size());
        EXPECT_TRUE(received == head + body + late);
        co_await turns_until([&] { return released.has_value(); });
        EXPECT_EQ(released, boost::system::error_code());

        // Released: a write goes straight to the socket.
        co_await write(writer, "after");
        EXPECT_EQ(co_await read(reader, 5), "after");
    });
}

TEST(GatheredWritesTest, AFailedSendFailsTheReleaseAndLaterKeptWrites) {
    testing::run_to_end([]() -> asio::awaitable<void> {
        auto [writer, reader] = co_await testing::connect_loopback_pair<Writer>();
        reader.close();
        const std::string bytes(1 << 20, 'x');
        boost::system::error_code failure;
        // A closed peer is seen on a later send, so send until one fails.
        for (int attempt = 0; attempt < 100 && !failure; ++attempt) {
            writer.hold();
            co_await write(writer, bytes);
            failure = co_await writer.release();
        }
        EXPECT_TRUE(failure);
        if (!failure) co_return;
        writer.hold();
        auto [error, written] = co_await asio::async_write(writer, asio::buffer(bytes),
                                                           asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(error, failure);
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(co_await writer.release(), failure);
    });
}

// A kept write completes as an asynchronous operation, unless its handler names an immediate
// executor: the writer then goes on without a pass of the scheduler for each message.
TEST(GatheredWritesTest, AKeptWriteCompletesAtOnceOnlyForAnImmediateExecutor) {
    testing::run_to_end([]() -> asio::awaitable<void> {
        auto [writer, reader] = co_await testing::connect_loopback_pair<Writer>();
        const auto executor = co_await asio::this_coro::executor;
        const std::string bytes = "kept";
        for (const bool immediate : {false, true}) {
            SCOPED_TRACE(immediate ? "immediate executor" : "plain handler");
            std::optional<std::size_t> written;
            auto on_written = [&written](boost::system::error_code, std::size_t size) {
                written = size;
            };
            writer.hold();
            if (immediate)
                writer.async_write_some(asio::buffer(bytes),
                                        completing_inline(executor, on_written));
            else
                writer.async_write_some(asio::buffer(bytes), on_written);
            EXPECT_EQ(written.has_value(), immediate);
            co_await turns_until([&] { return written.has_value(); });
            EXPECT_EQ(written, bytes.size());
            EXPECT_EQ(co_await writer.release(), boost::system::error_code());
            EXPECT_EQ(co_await read(reader, bytes.size()), bytes);
        }
    });
}

}  // namespace
}  // namespace korvel::control
