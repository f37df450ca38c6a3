#include "base/rate_limit.hpp"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ParseRate, ReadsBytesPerSecondWithCurlsSuffixes)
{
    struct Case {
        const char* text;
        std::optional<std::uint64_t> rate;
    };
    const Case cases[] = {
        {"0", 0},
        {"1000", 1000},
        {"512k", 512 * 1024},
        {"512K", 512 * 1024},
        {"10M", 10 << 20},
        {"1g", 1 << 30},
        {"1024G", kMaxRate},
        {"1025G", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"M", std::nullopt},
        {"-1", std::nullopt},
        {"+5", std::nullopt},
        {"1.5M", std::nullopt},
        {"10MB", std::nullopt},
        {"10 M", std::nullopt},
        {" 10", std::nullopt},
        {"10x", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_rate(c.text), c.rate) << c.text;
    }
}

TEST(RateLimiter, WithoutALimitNothingWaits)
{
    RateLimiter limiter;
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(limiter.take(1 << 20), Clock::duration::zero());
    }
    limiter.set_rate(kMaxRate + 1);
    EXPECT_EQ(limiter.rate(), 0u) << "a rate beyond any connection is no limit";
}

TEST(RateLimiter, SharedTakersTogetherNeverPassTheRate)
{
    // Four threads take 16 KiB pieces at 1 MiB/s. The bucket holds a quarter second at
    // most and a taker may run 8 ms ahead, so 1 MiB cannot pass in less than 0.74 s,
    // however the threads are scheduled.
    constexpr std::uint64_t kRate = 1 << 20;
    RateLimiter limiter(kRate);
    const auto start = Clock::now();
    std::vector<std::jthread> takers;
    for (int t = 0; t < 4; ++t) {
        takers.emplace_back([&] {
            for (int i = 0; i < 16; ++i) {
                (void)limiter.take(16 * 1024);
            }
        });
    }
    takers.clear();
    EXPECT_GE(Clock::now() - start, 740ms);
}

TEST(RateLimiter, AWaiterFollowsAChangeOfRateAndAStop)
{
    struct Case {
        const char* name;
        std::function<void(RateLimiter&, std::stop_source&)> change;
    };
    const Case cases[] = {
        {"lifted", [](RateLimiter& l, std::stop_source&) { l.set_rate(0); }},
        {"raised", [](RateLimiter& l, std::stop_source&) { l.set_rate(kMaxRate); }},
        {"stopped", [](RateLimiter&, std::stop_source& s) { s.request_stop(); }},
    };
    for (const Case& c : cases) {
        // 10 MiB at 1 KiB/s: close to three hours unless something changes.
        RateLimiter limiter(1024);
        std::stop_source stop;
        std::atomic<bool> done{false};
        std::jthread waiter([&] {
            (void)limiter.take(10 << 20, stop.get_token());
            done = true;
        });
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(done) << c.name;
        c.change(limiter, stop);
        waiter.join();
        EXPECT_TRUE(done) << c.name;
    }
}

/// A pause holds every taker, with or without a limit, until it ends or the taker
/// stops; the time it stood still is told apart from waiting for the limit.
TEST(RateLimiter, APauseHoldsEveryTakerUntilResumedOrStopped)
{
    for (const std::uint64_t rate : {std::uint64_t{0}, std::uint64_t{1} << 30}) {
        RateLimiter limiter(rate);
        EXPECT_EQ(limiter.paused_total(), RateLimiter::Clock::duration{});
        limiter.pause();
        limiter.pause(); // pausing twice is one pause
        EXPECT_TRUE(limiter.paused());
        EXPECT_EQ(limiter.pauses(), 1U);

        std::atomic<int> passed{0};
        std::stop_source stop;
        RateLimiter::Clock::duration waited{};
        std::jthread held([&] {
            waited = limiter.take(1000);
            ++passed;
        });
        std::jthread stopped([&] {
            (void)limiter.take(1000, stop.get_token());
            ++passed;
        });
        std::this_thread::sleep_for(150ms);
        EXPECT_EQ(passed, 0) << rate;
        stop.request_stop();
        stopped.join();
        EXPECT_EQ(passed, 1) << "a stop ends the wait: " << rate;
        EXPECT_GE(limiter.paused_total(), 150ms);

        limiter.resume();
        held.join();
        EXPECT_EQ(passed, 2) << rate;
        EXPECT_LT(waited, 100ms) << "the pause is not counted as waiting for the limit";
        EXPECT_FALSE(limiter.paused());
        const auto total = limiter.paused_total();
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(limiter.paused_total(), total) << "the total stands still between pauses";
    }
}

} // namespace
} // namespace orvane
