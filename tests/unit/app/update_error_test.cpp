/*
 * Tables and literals pin the code, the wording and the JSON form of UpdateError. Each value is
 * made by one of its factory functions or by io_error_at, then read back through code, detail or
 * to_json, so a change to a text shown here fails a test.
 */
#include "app/update_error.hpp"

#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace orvane {
namespace {

struct Expectation {
    UpdateError error;
    std::string_view code;
    std::string detail;
};

TEST(UpdateError, CodesAndDetails)
{
    // Times are given in Unix seconds and shown in UTC: 946684799 is one second before 946684800,
    // the start of 2000, so it reads 1999-12-31T23:59:59Z. The disk-full row takes its number and
    // its text from the host, because both differ between systems.
    const Expectation table[] = {
        {UpdateError::offline("HTTP 503"), "offline", "no mirror answered: HTTP 503"},
        {UpdateError::signature(), "signature", "the manifest signature is not valid"},
        {UpdateError::rollback(), "rollback", "the manifest is older than one already installed"},
        {UpdateError::manifest("file count"), "manifest", "the manifest is malformed: file count"},
        {UpdateError::corrupt("data/a.bin"), "corrupt",
         "a file did not match its hash: data/a.bin"},
        {UpdateError::game_running("game.exe"), "game_running", "the game is running: game.exe"},
        {UpdateError::network("stalled"), "network", "download failed: stalled"},
        {UpdateError::io(SysError::made("failed to fill whole buffer")), "io",
         "failed to fill whole buffer"},
        // A failure recorded with its path names it first.
        {io_error_at(SysError::from_number(test::disk_full_number()), "data/x.pak"), "disk_full",
         fmt::format("data/x.pak: {} (os error {})", platform::error_text(test::disk_full_number()),
                     test::disk_full_number())},
        {UpdateError::busy("already updating"), "busy", "already updating"},
        {UpdateError::invalid("800x601"), "invalid", "800x601"},
        {UpdateError::expired(1797000000), "expired",
         "the release information is out of date: it was valid until 2026-12-11T14:40:00Z"},
        {UpdateError::clock(946684799), "clock",
         "the computer's clock is wrong: it reads 1999-12-31T23:59:59Z"},
    };
    for (const auto& row : table) {
        // The detail is printed on a mismatch to tell which row failed.
        EXPECT_EQ(row.error.code(), row.code) << row.detail;
        EXPECT_EQ(row.error.detail(), row.detail);
    }
}

TEST(UpdateError, JsonHasCodeThenDetail)
{
    EXPECT_EQ(UpdateError::signature().to_json(),
              R"({"code":"signature","detail":"the manifest signature is not valid"})");
    // The expected text is a raw string, so its backslashes are real characters: the quotes and
    // the line break must come out escaped as JSON demands.
    EXPECT_EQ(UpdateError::invalid("say \"hi\"\n").to_json(),
              R"({"code":"invalid","detail":"say \"hi\"\n"})");
    // The errors about time carry the moment they name for the page to show.
    EXPECT_EQ(UpdateError::expired(0).to_json(),
              R"({"code":"expired","detail":"the release information is out of date: it was valid )"
              R"(until 1970-01-01T00:00:00Z","at":"1970-01-01T00:00:00Z"})");
}

} // namespace
} // namespace orvane
