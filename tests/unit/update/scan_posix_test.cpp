// The scan with every file unreadable (POSIX permissions, seen from an unprivileged child).
#include "update/scan.hpp"

#include "support/child.hpp"
#include "unit/update/installation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace orvane {
namespace {

using test::Installation;

/// With every file unreadable, anything that tries to hash a file fails and the file
/// is fetched; so an empty fetch list proves that nothing was read.
TEST(Scan, CachedInstallationReadsNoFile)
{
    Installation install;
    for (const auto& e : install.files) {
        ASSERT_EQ(::chmod((install / e.path).c_str(), 0), 0);
    }
    const int code = test::run_unprivileged([&] {
        auto routine = install.scan(false);
        auto verifying = install.scan(true);
        if (!routine || !routine->fetch.empty() || routine->state.files != install.cache.files) {
            return 1;
        }
        // The verifying scan has to read, cannot, and so fetches everything.
        return verifying && verifying->fetch.size() == install.files.size() ? 0 : 2;
    });
    EXPECT_EQ(code, 0);
}

} // namespace
} // namespace orvane
