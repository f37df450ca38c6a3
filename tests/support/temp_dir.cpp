/*
 * Gives tests a private folder that lasts as long as its TempDir object, and helpers that write
 * and read whole files as raw bytes. Errors while making the folder, writing or reading become
 * test failures, while errors during the clean-up are ignored.
 */
#include "support/temp_dir.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>

namespace orvane::test {

TempDir::TempDir()
{
    // A new folder of a random name; create_directory fails rather than reuse one.
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate = base / ("orvane-test-" + std::to_string(random()));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            // Replaces the mode rather than adding to it, so group and others get no access.
            std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, ec);
            m_path = candidate;
            return;
        }
    }
    ADD_FAILURE() << "cannot make a temporary folder in " << base;
}

TempDir::~TempDir()
{
    // The error_code overloads report through `ec`, since an exception leaving a destructor would
    // end the test program.
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable before deleting.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(m_path, ec);
}

void write(const std::filesystem::path& path, std::string_view bytes)
{
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string read(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and works just in void
    // functions such as write().
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

} // namespace orvane::test
