/*
 * Checks that resolve_data_dir puts the app id under XDG_CONFIG_HOME, restoring the variable
 * afterwards.
 */
#include "app/app.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(App, DataDirIsTheRoamingFolderWithTheAppId)
{
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied first: setenv may invalidate what getenv returned.
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", "/roaming", 1);
    EXPECT_EQ(resolve_data_dir(), std::filesystem::path("/roaming/orvane.launcher"));
    old ? ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
}

} // namespace
} // namespace orvane
