// The publisher's rule for names that are one name to Windows, the same on every system
// the publisher runs on.
#include "windows_names.hpp"

#include <gtest/gtest.h>

namespace orvane::publish {
namespace {

TEST(WindowsNames, NamesCompareAsWindowsFileSystemsDo)
{
    struct Row {
        const char* a;
        const char* b;
        bool one_name;
    };
    const Row rows[] = {
        {"Data.pak", "data.PAK", true},
        {"\xc3\x84rger.txt", "\xc3\xa4rger.txt", true}, // Ä, ä
        {"\xce\xa9mega", "\xcf\x89mega", true},         // Greek Ω, ω
        {"\xd0\x96uk", "\xd0\xb6uk", true},             // Cyrillic Ж, ж
        {"stra\xc3\x9f"
         "e",
         "STRASSE", false},                              // ß has no one-unit upper case
        {"e\xcc\x81", "\xc3\xa9", false},                // no normalisation
        {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", false}, // Deseret: beyond the first plane
        {"bad\xff", "BAD\xff", true},                    // bytes that are not UTF-8 stay
        {"bad\xff", "bad\xfe", false},
    };
    for (const Row& row : rows) {
        const auto problems = windows_collisions({row.a, row.b});
        EXPECT_EQ(problems.size(), row.one_name ? 1U : 0U) << row.a << " / " << row.b;
    }
}

TEST(WindowsNames, AFileAndAFolderOfOneNameCollideAndFoldersMerge)
{
    EXPECT_EQ(windows_collisions({"DOCS", "docs/readme.txt"}),
              std::vector<std::string>{
                  "DOCS and docs/: a file and a folder of the same name to Windows"});
    EXPECT_EQ(windows_collisions({"Maps/a.bin", "maps/b.bin", "MAPS/c.bin"}),
              std::vector<std::string>{});
    // Each colliding pair is reported once, however many files lie below.
    EXPECT_EQ(windows_collisions({"X", "x/1", "x/2", "X/3"}).size(), 1U);
}

} // namespace
} // namespace orvane::publish
