// The server probe's attempts: a family whose attempts never complete must leave time
// for the other family. The attempts here are stand-ins on a clock of their own: a
// "dead" address uses up all the time it is given, as a route that swallows the
// connection attempt does.
#include "platform/connect_order.hpp"

#include <gtest/gtest.h>
#include <string>

namespace orvane::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

struct Address {
    int family;
    bool answers;
    std::string name;
};

struct Probe {
    Clock::time_point start = Clock::time_point{} + std::chrono::hours(1);
    Clock::time_point now = start;
    std::vector<std::pair<std::string, Clock::duration>> attempts; // name, deadline from start

    std::optional<Clock::time_point> run(const std::vector<Address>& list, seconds limit)
    {
        std::vector<const Address*> addresses;
        for (const Address& a : list) {
            addresses.push_back(&a);
        }
        return connect_by_family(
            addresses, [](const Address& a) { return a.family; },
            [this](const Address& a,
                   Clock::time_point deadline) -> std::optional<Clock::time_point> {
                attempts.emplace_back(a.name, deadline - start);
                if (a.answers) {
                    return now;
                }
                now = deadline;
                return std::nullopt;
            },
            start + limit, [this] { return now; });
    }
};

TEST(ConnectByFamily, ADeadFamilyLeavesTimeForTheOther)
{
    constexpr int kV6 = 10;
    constexpr int kV4 = 2;
    struct Row {
        const char* what;
        std::vector<Address> addresses;
        bool connects;
        std::vector<std::pair<std::string, Clock::duration>> attempts;
    };
    const Row rows[] = {
        {"dead IPv6 first, working IPv4",
         {{kV6, false, "v6"}, {kV4, true, "v4"}},
         true,
         {{"v6", seconds(2)}, {"v4", seconds(4)}}},
        {"dead IPv4 first, working IPv6",
         {{kV4, false, "v4"}, {kV6, true, "v6"}},
         true,
         {{"v4", seconds(2)}, {"v6", seconds(4)}}},
        // Two IPv6 addresses share their half; the second gets none once the first
        // used it up, and IPv4 still gets the rest.
        {"two dead IPv6, then IPv4",
         {{kV6, false, "v6a"}, {kV6, false, "v6b"}, {kV4, true, "v4"}},
         true,
         {{"v6a", seconds(2)}, {"v4", seconds(4)}}},
        // The resolver may interleave families; each family keeps its own turn.
        {"interleaved",
         {{kV6, false, "v6a"}, {kV4, false, "v4a"}, {kV6, true, "v6b"}},
         false,
         {{"v6a", seconds(2)}, {"v4a", seconds(4)}}},
        {"one family has all the time", {{kV4, false, "v4a"}}, false, {{"v4a", seconds(4)}}},
        {"the first that answers ends it",
         {{kV6, true, "v6"}, {kV4, true, "v4"}},
         true,
         {{"v6", seconds(2)}}},
        {"no address", {}, false, {}},
    };
    for (const Row& row : rows) {
        Probe probe;
        const auto at = probe.run(row.addresses, seconds(4));
        EXPECT_EQ(at.has_value(), row.connects) << row.what;
        EXPECT_EQ(probe.attempts, row.attempts) << row.what;
    }
}

} // namespace
} // namespace orvane::platform
