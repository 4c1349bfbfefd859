// The one stream listener on loopback: both address families, close-on-exec, the busy-port retry
// and the pause after accept() runs out of descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/net/StreamListener.hpp"
#include "support/DescriptorExhaustion.hpp"
#include "support/LoopbackSockets.hpp"

using namespace tazu;
using namespace std::chrono_literals;

namespace {

// Runs the context until the condition holds or the time is up.
bool runUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        // A context that has run out of work stays stopped, and run_for would then return at once
        // without running handlers added later. Restarting it lets one context serve several calls
        // in a row.
        if (io.stopped()) {
            io.restart();
        }
        // Short slices let the condition be looked at between them. A condition that is never true
        // turns the whole call into a fixed wait, which the tests use to show that nothing more
        // happens.
        io.run_for(10ms);
    }
    // Asked once more, so a condition met during the last slice still counts.
    return done();
}

TEST(StreamListener, AcceptsBothFamiliesOnOneSocketWithCloseOnExec)
{
    asio::io_context io;
    auto listener = std::make_shared<StreamListener>(io, StreamListener::Options{});
    std::vector<std::string> states;
    std::vector<asio::ip::tcp::socket> accepted;
    // The first callback receives each accepted socket and the second the outcome of listening,
    // where an empty error code means success.
    listener->start([&](asio::ip::tcp::socket socket) { accepted.push_back(std::move(socket)); },
                    [&](const asio::error_code& ec) { states.push_back(ec ? ec.message() : "ready"); });
    ASSERT_TRUE(runUntil(io, [&] { return !states.empty(); }));
    EXPECT_EQ(states, std::vector<std::string>{"ready"});
    ASSERT_NE(listener->port(), 0);

    std::vector<int> clients;
    for (const char* address : {"127.0.0.1", "::1"}) {
        // The connection can complete in the backlog before the listener accepts it, since
        // accepting needs the context to run, which happens just below.
        int fd = test::connectTo(address, listener->port());
        ASSERT_GE(fd, 0) << address;
        clients.push_back(fd);
        // The client is added first, so the accepted count has to catch up, to 1 and then to 2.
        // After that the last accepted socket is the one for this client.
        ASSERT_TRUE(runUntil(io, [&] { return accepted.size() == clients.size(); })) << address;
        auto& socket = accepted.back();
        // Without this flag a program started by exec would inherit the connection and hold it
        // open after this process closed it.
        EXPECT_NE(::fcntl(socket.native_handle(), F_GETFD) & FD_CLOEXEC, 0) << address;
    }
    listener->cancel();
    for (int fd : clients) {
        ::close(fd);
    }
}

TEST(StreamListener, BusyPortIsRetriedUpToTheAttemptsThenFails)
{
    struct Case {
        const char* name;
        // Counts the first try too, so three attempts allow two retries.
        int attempts;
        int releaseAfterRetry; // 0: the port stays busy
        std::vector<int> retries;
        bool listening;
    };
    const std::vector<Case> cases = {
        {"one attempt fails at once", 1, 0, {}, false},
        {"three attempts, two retries", 3, 0, {1, 2}, false},
        {"freed during the retries", 5, 2, {1, 2}, true},
    };
    // In the third case the first try fails and reports retry 1, and the second fails and reports
    // retry 2, whose callback frees the port. The third try then succeeds, leaving two of the five
    // attempts unused.
    for (const auto& c : cases) {
        asio::io_context io;
        // Another program listens on the port on all IPv4 interfaces.
        asio::ip::tcp::acceptor holder(io, {asio::ip::address_v4::any(), 0});
        // The system chose this port for the holder, so it is known to be taken when the listener
        // asks for it.
        const auto busyPort = holder.local_endpoint().port();
        auto listener = std::make_shared<StreamListener>(io, StreamListener::Options{busyPort, c.attempts, 20ms, true});
        std::vector<int> retries;
        std::vector<asio::error_code> states;
        StreamListener::Events events;
        events.retrying = [&](int retry, const asio::error_code& ec) {
            EXPECT_EQ(ec, asio::error::address_in_use) << c.name;
            retries.push_back(retry);
            // Retries are numbered from 1, so a case with 0 never closes the holder.
            if (retry == c.releaseAfterRetry) {
                holder.close();
            }
        };
        listener->start([](asio::ip::tcp::socket) {}, [&](const asio::error_code& ec) { states.push_back(ec); },
                        events);
        ASSERT_TRUE(runUntil(io, [&] { return !states.empty(); })) << c.name;
        EXPECT_EQ(retries, c.retries) << c.name;
        ASSERT_EQ(states.size(), 1u) << c.name;
        if (c.listening) {
            EXPECT_FALSE(states[0]) << c.name;
            EXPECT_EQ(listener->port(), busyPort) << c.name;
        } else {
            EXPECT_EQ(states[0], asio::error::address_in_use) << c.name;
        }
        listener->cancel();
        // The wait is three times the 20 ms given in the options, long enough for a leftover retry
        // to show up in the lists checked next.
        runUntil(
            io, [] { return false; }, 60ms); // nothing more is reported
        EXPECT_EQ(states.size(), 1u) << c.name;
        EXPECT_EQ(retries, c.retries) << c.name;
    }
}

TEST(StreamListener, CancelledDuringTheRetryWaitReportsNothing)
{
    asio::io_context io;
    asio::ip::tcp::acceptor holder(io, {asio::ip::address_v4::any(), 0});
    auto listener =
        std::make_shared<StreamListener>(io, StreamListener::Options{holder.local_endpoint().port(), 10, 50ms, true});
    int retries = 0;
    int states = 0;
    StreamListener::Events events;
    events.retrying = [&](int, const asio::error_code&) { ++retries; };
    listener->start([](asio::ip::tcp::socket) {}, [&](const asio::error_code&) { ++states; }, events);
    // Stops right after the first retry is announced, while the try it announces is still pending.
    ASSERT_TRUE(runUntil(io, [&] { return retries == 1; }));
    listener->cancel();
    // With the port free, a try that survived the cancel would succeed and raise states, while one
    // that still failed would raise retries. Both counters are therefore checked after a wait of
    // four times the 50 ms.
    holder.close();
    runUntil(
        io, [] { return false; }, 200ms);
    EXPECT_EQ(retries, 1);
    EXPECT_EQ(states, 0);
}

// In a child process of its own: fills the descriptor table while a peer waits to be accepted,
// keeps it full for a while, frees it, and says on its exit status whether the listener paused
// (few failed accepts, none reported yet), accepted the peer afterwards and reported the episode once.
int acceptThroughExhaustion()
{
    asio::io_context io;
    auto listener = std::make_shared<StreamListener>(io, StreamListener::Options{});
    int accepted = 0;
    std::vector<std::uint64_t> episodes;
    StreamListener::Events events;
    // Other accept errors are ignored, so the list holds one failure count for each reported
    // shortage of descriptors.
    events.acceptResumed = [&](const asio::error_code& ec, std::uint64_t failures) {
        if (ec == asio::error::no_descriptors) {
            episodes.push_back(failures);
        }
    };
    bool ready = false;
    listener->start([&](asio::ip::tcp::socket) { ++accepted; }, [&](const asio::error_code& ec) { ready = !ec; },
                    events);
    if (!runUntil(io, [&] { return ready; })) {
        std::fprintf(stderr, "not listening\n");
        return 1;
    }
    test::DescriptorExhaustion exhaustion;
    exhaustion.spare();
    // Has to come before the table is filled, because the client's own socket takes a descriptor
    // as well.
    int client = test::connectTo("127.0.0.1", listener->port()); // waits in the backlog
    if (client < 0 || !exhaustion.fill()) {
        std::fprintf(stderr, "no client or a free descriptor left\n");
        return 1;
    }
    // Makes sure the shortage has really reached accept before the timed wait begins.
    if (!runUntil(io, [&] { return listener->failedAccepts() > 0; })) {
        std::fprintf(stderr, "accept never failed\n");
        return 1;
    }
    runUntil(
        io, [] { return false; }, 1500ms); // starved for a while
    // Read before the descriptors are freed, so it covers only the starved period.
    const auto failedWhileStarved = listener->failedAccepts();
    exhaustion.release();
    // The default limit of five seconds has to outlast whatever pause is running when the
    // descriptors come free.
    if (!runUntil(io, [&] { return accepted == 1; })) {
        std::fprintf(stderr, "the waiting peer was never accepted\n");
        return 1;
    }
    // 100, 200, 400, 800 ms pauses: about five attempts in 1.5 s; a spinning loop makes thousands.
    if (failedWhileStarved > 12) {
        std::fprintf(stderr, "spun: %llu failed accepts\n", static_cast<unsigned long long>(failedWhileStarved));
        return 1;
    }
    // The context is not run again after the peer is accepted, so the report must have come by
    // then. Its count has to include at least the failures seen while starved.
    if (episodes.size() != 1 || episodes[0] < failedWhileStarved) {
        std::fprintf(stderr, "episode reported %zu times\n", episodes.size());
        return 1;
    }
    ::close(client);
    return 0;
}

TEST(StreamListener, OutOfDescriptorsPausesAcceptingThenResumes)
{
    // In this style the child starts the test program afresh instead of continuing from a fork of
    // the running one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The descriptor table belongs to the process, so filling it in a child leaves the test
    // runner's own files alone. _Exit passes the result on as the exit status without running
    // destructors or exit handlers.
    EXPECT_EXIT(std::_Exit(acceptThroughExhaustion()), ::testing::ExitedWithCode(0), "");
}

} // namespace
