/*
 * Plays both launchers inside one process: two claims on the same name in one temporary folder
 * stand for the running program and a second start. The first claim becomes primary, and the
 * second is expected to pass its arguments over, give up after its wait, or become primary itself
 * once the first is destroyed.
 */
#include "platform/single_instance.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

/// Waits for a knock on the holder's descriptor and takes it, as the shell's loop does.
std::optional<std::vector<std::string>> answer_one(const SingleInstance& holder)
{
    // Running out of time gives nullopt, which never equals the arguments sent, so the comparison
    // fails instead of the test hanging.
    if (!holder.wait_for_notice(5s)) {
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
    // hand_over waits for an answer, so the holder has to answer from another thread. received is
    // read only after join.
    std::thread holder([&] { received = answer_one(*first); });
    // An empty argument, a space and an inner NUL would be lost by joining or C strings; the
    // length 10 is 3 + 1 + 6.
    const std::vector<std::string> args{"launcher", "", "with space",
                                        std::string("nul\0inside", 10)};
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

} // namespace
} // namespace orvane::platform
