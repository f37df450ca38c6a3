/*
 * Probes real TCP sockets on the loopback address to pin the three outcomes: accepted, refused,
 * and never completed. Listener supplies the other end: it takes a free port, can be closed early
 * to cause a refusal, and can have its queue filled so that new attempts hang. The last test goes
 * through App and also fixes the JSON form of a status.
 */
#include "extras/server_status.hpp"

#include "app/app.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// A listening socket on a loopback address and a free port.
class Listener {
public:
    // A failure is recorded in ok() instead of thrown, so that a test can skip when the machine
    // has no IPv6 loopback.
    explicit Listener(int family = AF_INET, int backlog = 16)
    {
        m_fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed storage leaves the port at 0, which asks the kernel for a free one; the type is
        // large enough for either family.
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (family == AF_INET6) {
            auto& a = reinterpret_cast<sockaddr_in6&>(storage);
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            length = sizeof a;
        } else {
            auto& a = reinterpret_cast<sockaddr_in&>(storage);
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof a;
        }
        auto* address = reinterpret_cast<sockaddr*>(&storage);
        // The order matters: the port exists only after bind, and getsockname then writes it over
        // the same storage, from which it is read below.
        m_ok = m_fd >= 0 && ::bind(m_fd, address, length) == 0 && ::listen(m_fd, backlog) == 0 &&
               ::getsockname(m_fd, address, &length) == 0;
        m_port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(storage).sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in&>(storage).sin_port);
    }
    ~Listener()
    {
        for (int fd : m_extra) {
            ::close(fd);
        }
        close();
    }
    void close()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            // Marks the socket as closed, so the destructor after an early close() does not close
            // a number that another descriptor may have taken by then.
            m_fd = -1;
        }
    }
    [[nodiscard]] bool ok() const { return m_ok; }
    [[nodiscard]] std::uint16_t port() const { return m_port; }

    /// Accepts what has arrived; the number of connections taken.
    int accept_all()
    {
        int count = 0;
        pollfd p{m_fd, POLLIN, 0};
        // Completed connections wait in the kernel's queue, so they can be counted after the
        // probes have returned. 200 ms without a new one ends the count, and accept4 runs only
        // when poll reports something to take.
        while (::poll(&p, 1, 200) > 0) {
            const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                break;
            }
            m_extra.push_back(fd);
            ++count;
        }
        return count;
    }

    /// Connects to itself until a connection stays pending: from then on the kernel
    /// drops every new attempt, as a host that ignores them would.
    bool fill_backlog()
    {
        for (int i = 0; i < 16; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(m_port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Stored before the outcome is known, because the pending socket must stay open until
            // the test ends.
            m_extra.push_back(fd);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                continue;
            }
            pollfd p{fd, POLLOUT, 0};
            // Zero means that the time ran out with the attempt neither completed nor failed, so
            // the queue is full. Any other result moves on to the next of at most 16 attempts.
            if (::poll(&p, 1, 300) == 0) {
                return true;
            }
        }
        return false;
    }

private:
    int m_fd = -1;
    bool m_ok = false;
    std::uint16_t m_port = 0;
    // Owns both accepted connections and those made by fill_backlog; the destructor closes them.
    std::vector<int> m_extra;
};

TEST(ServerStatus, OnlineWhenTheServerAcceptsAndEachCallIsANewAttempt)
{
    Listener listener;
    ASSERT_TRUE(listener.ok());
    // "localhost" also goes through name resolution, which may offer ::1, where this IPv4 listener
    // does not answer.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        const ServerStatus status = probe_server(host, listener.port());
        EXPECT_TRUE(status.online) << host;
        ASSERT_TRUE(status.ms.has_value()) << host;
        EXPECT_LT(*status.ms, 4000U) << host;
    }
    // One connection per probe: a remembered result would leave fewer than two.
    EXPECT_EQ(listener.accept_all(), 2);
}

TEST(ServerStatus, ReachesAnIpv6Server)
{
    Listener listener(AF_INET6);
    if (!listener.ok()) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    EXPECT_TRUE(probe_server("::1", listener.port()).online);
}

TEST(ServerStatus, OfflineAtOnceWhenRefused)
{
    Listener listener;
    const std::uint16_t port = listener.port();
    // The port was free a moment ago, so with the listener gone the kernel refuses connections to
    // it.
    listener.close();

    const auto start = Clock::now();
    EXPECT_EQ(probe_server("127.0.0.1", port), (ServerStatus{false, std::nullopt}));
    EXPECT_LT(Clock::now() - start, 2s); // refused, not timed out
}

TEST(ServerStatus, OfflineAfterFourSecondsWhenTheConnectionNeverCompletes)
{
    // The smallest backlog lets the queue fill within the few attempts fill_backlog makes.
    Listener listener(AF_INET, 0);
    ASSERT_TRUE(listener.ok());
    ASSERT_TRUE(listener.fill_backlog());

    const auto start = Clock::now();
    EXPECT_EQ(probe_server("127.0.0.1", listener.port()), (ServerStatus{false, std::nullopt}));
    const auto took = Clock::now() - start;
    // 10 ms below the four-second limit, to allow for timer rounding.
    EXPECT_GE(took, 3990ms);
    EXPECT_LT(took, 10s);
}

TEST(ServerStatus, CommandProbesTheConfiguredServer)
{
    Listener listener;
    test::TempDir dir;
    Endpoints endpoints;
    endpoints.game_server = "127.0.0.1";
    endpoints.game_port = listener.port();
    App app(dir.path(), endpoints, Settings{});

    const ServerStatus status = server_status(app);
    EXPECT_TRUE(status.online);
    EXPECT_EQ(to_json(ServerStatus{true, 37}), R"({"online":true,"ms":37})");
    // Without a time the key stays and its value is null.
    EXPECT_EQ(to_json(ServerStatus{}), R"({"online":false,"ms":null})");
    EXPECT_EQ(Endpoints{}.game_port, 2600);
}

} // namespace
} // namespace orvane
