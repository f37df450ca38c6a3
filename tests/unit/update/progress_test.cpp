/*
 * Checks the progress report in two steps: a snapshot is taken from the shared state, and a report
 * is written as JSON. The JSON is compared as one string, so renaming, reordering or dropping a
 * member fails the test.
 */
#include "update/progress.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(Progress, JsonHasEveryMemberInOrder)
{
    Progress p;
    p.phase = phase::ready;
    // Unset optional values appear as null instead of being left out.
    EXPECT_EQ(p.to_json(),
              R"({"phase":"ready","done_bytes":0,"total_bytes":0,"done_files":0,"total_files":0,"bytes_per_sec":0,"file":"","installed":null,"available":null,"can_play":false,"error":null,"paused":false})");

    p.phase = phase::error;
    // The largest 64-bit unsigned value must be printed digit for digit, which a signed or
    // floating-point conversion would spoil.
    p.done_bytes = 18446744073709551615ULL;
    p.file = "data/\"a\".bin";
    p.installed = "1.0";
    p.available = "1.1";
    p.can_play = true;
    p.error = UpdateError::network("stalled");
    p.paused = true;
    EXPECT_EQ(p.to_json(),
              R"({"phase":"error","done_bytes":18446744073709551615,"total_bytes":0,"done_files":0,"total_files":0,"bytes_per_sec":0,"file":"data/\"a\".bin","installed":"1.0","available":"1.1","can_play":true,"error":{"code":"network","detail":"download failed: stalled"},"paused":true})");
}

TEST(Progress, SnapshotCopiesTheSharedState)
{
    ProgressState state;
    EXPECT_EQ(progress_snapshot(state, 0).phase, "");
    set_phase(state, phase::downloading);
    state.total_files = 4;
    state.done_files = 2;
    state.total_bytes = 1000;
    state.done_bytes = 250;
    state.set_file("data/a.bin");
    // The speed is passed in by the caller, not read from the state.
    const Progress p = progress_snapshot(state, 77);
    EXPECT_EQ(p.phase, "downloading");
    EXPECT_EQ(p.done_bytes, 250U);
    EXPECT_EQ(p.total_bytes, 1000U);
    EXPECT_EQ(p.done_files, 2U);
    EXPECT_EQ(p.total_files, 4U);
    EXPECT_EQ(p.bytes_per_sec, 77U);
    EXPECT_EQ(p.file, "data/a.bin");
    // The snapshot leaves these members at their defaults.
    EXPECT_FALSE(p.installed || p.available || p.error);
    EXPECT_FALSE(p.can_play);
}

} // namespace
} // namespace orvane
