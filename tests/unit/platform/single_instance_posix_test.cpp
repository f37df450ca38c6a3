#include "platform/single_instance.hpp"

#include "support/temp_dir.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

// The holder's socket, spoken to directly the way a stranger would.
namespace orvane::platform {
namespace {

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
    pollfd p{first->notice_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(first->take_notice(), std::nullopt);
    caller.join();
}

} // namespace
} // namespace orvane::platform
