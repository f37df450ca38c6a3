/*
 * Checks where the per-user folders lie when the XDG variables are absolute, relative or unset.
 * ScopedEnv changes the process environment and puts it back at the end of each block, so no case
 * leaks into the next.
 */
#include "platform/dirs.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace orvane::platform {
namespace {

/// Sets or unsets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name)
    {
        if (const char* old = std::getenv(name)) {
            // Copied because setenv may invalidate the pointer that getenv returned.
            m_old = old;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv()
    {
        if (m_old) {
            ::setenv(m_name, m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }

private:
    // Borrowed, so the name must outlive the object; the tests pass literals.
    const char* m_name;
    // Empty means the variable was not set, which differs from set to an empty string.
    std::optional<std::string> m_old;
};

TEST(Dirs, XdgFoldersWinWhenAbsolute)
{
    ScopedEnv home("HOME", "/home/player");
    {
        ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
        ScopedEnv data("XDG_DATA_HOME", "/data");
        EXPECT_EQ(roaming_data_dir(), std::filesystem::path("/cfg"));
        EXPECT_EQ(local_data_dir(), std::filesystem::path("/data"));
    }
    {
        // A relative value counts as unset, so the folder falls back to HOME.
        ScopedEnv config("XDG_CONFIG_HOME", "relative/cfg");
        ScopedEnv data("XDG_DATA_HOME", nullptr);
        EXPECT_EQ(roaming_data_dir(), std::filesystem::path("/home/player/.config"));
        EXPECT_EQ(local_data_dir(), std::filesystem::path("/home/player/.local/share"));
    }
}

} // namespace
} // namespace orvane::platform
