// The layer that reads ahead during a burst: bytes reach the reader whole and in order
// whatever the sizes it asks for, an error comes after the bytes before it, and a read served
// from the block still completes as an asynchronous operation.
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "korvel/control/wire/read_ahead.hpp"
#include "support/loopback_pair.hpp"

namespace korvel::control {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Reader = ReadAhead<beast::tcp_stream>;

std::string pattern(std::size_t size, std::size_t seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i + seed) % 23);
    return bytes;
}

struct Taken {
    std::string bytes;
    boost::system::error_code error;
    bool read_ahead = false;
};

// Reads `size` bytes, or up to an error, asking for the sizes of `asks` in turn.
asio::awaitable<Taken> take(Reader& reader, std::size_t size,
                            const std::vector<std::size_t>& asks) {
    Taken taken;
    std::vector<char> chunk;
    for (std::size_t turn = 0; taken.bytes.size() < size; ++turn) {
        chunk.resize(asks[turn % asks.size()]);
        auto [error, got] = co_await reader.async_read_some(asio::buffer(chunk),
                                                            asio::as_tuple(asio::use_awaitable));
        taken.bytes.append(chunk.data(), got);
        if (reader.buffered() > 0) taken.read_ahead = true;
        if (error) {
            taken.error = error;
            break;
        }
    }
    co_return taken;
}

// Sends `bytes` alongside the reads: a burst is more than the socket holds.
void send(tcp::socket& writer, const std::string& bytes, bool& sent, bool close_after = false) {
    asio::async_write(writer, asio::buffer(bytes),
                      [&writer, &sent, close_after](boost::system::error_code, std::size_t) {
                          if (close_after) writer.close();
                          sent = true;
                      });
}

asio::awaitable<void> until(const bool& done) {
    for (int turn = 0; turn < 100000 && !done; ++turn) co_await asio::post(asio::use_awaitable);
}

TEST(ReadAheadTest, BurstsAndQuietMessagesArriveWholeAndInOrder) {
    struct Case {
        const char* name;
        std::vector<std::size_t> asks;
    };
    const std::vector<Case> cases = {
        {"frame header sized", {1536}},
        {"mixed small", {2, 1536, 7, 100}},
        {"larger than a block", {200 * 1024}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        testing::run_to_end([&]() -> asio::awaitable<void> {
            auto [reader, writer] = co_await testing::connect_loopback_pair<Reader>();
            for (std::size_t round = 0; round < 3; ++round) {
                const auto burst = pattern(3 << 20, round);
                bool sent = false;
                send(writer, burst, sent);
                auto taken = co_await take(reader, burst.size(), test.asks);
                co_await until(sent);
                EXPECT_FALSE(taken.error);
                EXPECT_TRUE(taken.bytes == burst);
                // A quiet message after the burst, read with nothing left over.
                const std::string quiet = "quiet " + std::to_string(round);
                co_await asio::async_write(writer, asio::buffer(quiet), asio::use_awaitable);
                taken = co_await take(reader, quiet.size(), {1536});
                EXPECT_EQ(taken.bytes, quiet);
                EXPECT_EQ(reader.buffered(), 0u);
            }
        });
    }
}

TEST(ReadAheadTest, ABurstIsReadAheadAndTheEndComesAfterItsLastByte) {
    testing::run_to_end([]() -> asio::awaitable<void> {
        auto [reader, writer] = co_await testing::connect_loopback_pair<Reader>();
        const auto burst = pattern(1 << 20, 5);
        bool sent = false;
        send(writer, burst, sent, true);
        auto taken = co_await take(reader, burst.size() + 1, {1536});
        EXPECT_TRUE(taken.read_ahead);
        EXPECT_TRUE(taken.bytes == burst);
        EXPECT_EQ(taken.error, asio::error::eof);
    });
}

TEST(ReadAheadTest, AReadServedFromTheBlockNeverCompletesInsideItsInitiation) {
    testing::run_to_end([]() -> asio::awaitable<void> {
        auto [reader, writer] = co_await testing::connect_loopback_pair<Reader>();
        const auto burst = pattern(1 << 20, 9);
        bool sent = false;
        send(writer, burst, sent);
        std::string received;
        std::vector<char> chunk(1536);
        while (reader.buffered() == 0 && received.size() < burst.size()) {
            auto got = co_await reader.async_read_some(asio::buffer(chunk), asio::use_awaitable);
            received.append(chunk.data(), got);
        }
        EXPECT_GT(reader.buffered(), 0u);
        bool completed = false;
        reader.async_read_some(asio::buffer(chunk),
                               [&](boost::system::error_code, std::size_t got) {
                                   received.append(chunk.data(), got);
                                   completed = true;
                               });
        EXPECT_FALSE(completed);
        for (int turn = 0; turn < 1000 && !completed; ++turn)
            co_await asio::post(asio::use_awaitable);
        EXPECT_TRUE(completed);
        EXPECT_TRUE(burst.starts_with(received));
        co_await take(reader, burst.size() - received.size(), {1 << 20});
        co_await until(sent);
    });
}

}  // namespace
}  // namespace korvel::control
