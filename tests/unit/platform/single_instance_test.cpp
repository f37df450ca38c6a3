#include "platform/single_instance.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <thread>

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

/// Waits for a knock on the holder's descriptor and takes it, as the shell's loop does.
std::optional<std::vector<std::string>> answer_one(const SingleInstance& holder)
{
    pollfd p{holder.notice_fd(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) {
        return std::nullopt;
    }
    return holder.take_notice();
}

TEST(SingleInstance, TheSecondClaimHandsItsCommandLineToTheFirst)
{
    test::TempDir dir;
    auto first = SingleInstance::claim_in(dir.path(), "orvane.test");
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->primary());
    auto second = SingleInstance::claim_in(dir.path(), "orvane.test");
    ASSERT_TRUE(second);
    ASSERT_FALSE(second->primary());

    std::optional<std::vector<std::string>> received;
    std::thread holder([&] { received = answer_one(*first); });
    const std::vector<std::string> args{"launcher", "", "with space", std::string("nul\0inside", 10)};
    EXPECT_TRUE(second->hand_over(args, 5s));
    holder.join();
    EXPECT_EQ(received, args);
}

TEST(SingleInstance, AHolderThatDoesNotAnswerLetsTheSecondGoAfterTheWait)
{
    test::TempDir dir;
    auto first = SingleInstance::claim_in(dir.path(), "orvane.test");
    auto second = SingleInstance::claim_in(dir.path(), "orvane.test");
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(second->hand_over({}, 300ms));
}

TEST(SingleInstance, TheInstanceIsFreeAgainOnceTheHolderIsGone)
{
    test::TempDir dir;
    {
        auto first = SingleInstance::claim_in(dir.path(), "orvane.test");
        ASSERT_TRUE(first && first->primary());
    }
    auto again = SingleInstance::claim_in(dir.path(), "orvane.test");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->primary());
    // A stale socket of a holder that died without cleaning up does not stand in the way.
    test::write(dir / "orvane.other.sock", "");
    auto other = SingleInstance::claim_in(dir.path(), "orvane.other");
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->primary());
}

TEST(SingleInstance, NoticesThatAreNotACommandLineAreIgnored)
{
    test::TempDir dir;
    auto first = SingleInstance::claim_in(dir.path(), "orvane.test");
    ASSERT_TRUE(first);
    // A caller that connects and sends a size far beyond any command line.
    std::thread caller([&] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (dir / "orvane.test.sock").string();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const std::uint32_t huge = 0x7FFFFFFF;
        ::send(fd, &huge, sizeof huge, 0);
        ::close(fd);
    });
    EXPECT_EQ(answer_one(*first), std::nullopt);
    caller.join();
}

} // namespace
} // namespace orvane::platform
