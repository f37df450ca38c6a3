/*
 * Checks the file layer against what Windows itself does, by setting up a real condition with raw
 * Win32 calls and then asking the platform functions for their answer. The conditions are handles
 * with narrow sharing, exact FILETIMEs, read-only flags and a suspended process. Failures are
 * compared by raw Windows error number or by the class that classify_error gives it. Tests that
 * need files build them in a TempDir of their own, so no test depends on another. Handles are
 * closed before the step that needs the file free.
 */
#include "platform/dirs.hpp"
#include "platform/fs.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <windows.h>

// What only Windows does to files: share modes, FILETIME, read-only flags, streams.
namespace orvane::platform {
namespace {

using test::TempDir;

/// A handle to `path` as the running game holds its files: reading, sharing reading
/// only, so that nobody may rename or delete the file meanwhile.
HANDLE hold_like_the_game(const std::filesystem::path& path)
{
    // Without FILE_SHARE_DELETE every rename or delete of the file is refused until this handle
    // closes. The caller owns the handle, and failure arrives as INVALID_HANDLE_VALUE, not as
    // null.
    return ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The same rename runs twice, once with the handle open and once after it closes, so the handle
// alone accounts for the different outcome.
TEST(FsWindows, AFileHeldWithoutShareDeleteRefusesTheRenameAsDenied)
{
    TempDir dir;
    test::write(dir / "game.exe", "old");
    test::write(dir / "game.exe.ok", "new");
    HANDLE held = hold_like_the_game(dir / "game.exe");
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // The handle stays open for the whole call, so no waiting inside rename_replace can turn this
    // into a success.
    auto refused = rename_replace(dir / "game.exe.ok", dir / "game.exe");
    ASSERT_FALSE(refused);
    EXPECT_EQ(classify_error(refused.error().number), ErrorClass::denied) << refused.error().number;
    // Windows (and Wine) say "access denied" here; after the wait it is told as held.
    EXPECT_TRUE(may_be_held_open(refused.error().number)) << refused.error().number;
    ::CloseHandle(held);
    ASSERT_TRUE(rename_replace(dir / "game.exe.ok", dir / "game.exe"));
    EXPECT_EQ(test::read(dir / "game.exe"), "new");
}

TEST(FsWindows, ErrorsSortByWindowsCode)
{
    // A full volume and a used-up quota end in one class, because either way there is no room left
    // to write.
    EXPECT_EQ(classify_error(ERROR_DISK_FULL), ErrorClass::disk_full);
    EXPECT_EQ(classify_error(ERROR_HANDLE_DISK_FULL), ErrorClass::disk_full);
    EXPECT_EQ(classify_error(1295), ErrorClass::disk_full) << "ERROR_DISK_QUOTA_EXCEEDED";
    EXPECT_EQ(classify_error(ERROR_ACCESS_DENIED), ErrorClass::denied);
    // A sharing violation falls in the same class as a denied access, so the class alone does not
    // tell a held file from a forbidden one.
    EXPECT_EQ(classify_error(ERROR_SHARING_VIOLATION), ErrorClass::denied);
    EXPECT_EQ(classify_error(ERROR_FILE_NOT_FOUND), ErrorClass::other);
    EXPECT_EQ(error_text(ERROR_FILE_NOT_FOUND).back(), '.') << "no line break at the end";
}

TEST(FsWindows, AFullDeviceIsSortedAsDiskFull)
{
    // Wine passes the Linux device through, and the kernel's "no space" arrives as
    // ERROR_DISK_FULL, exactly as a full NTFS volume reports it.
    auto result = write_file("/dev/full", "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(classify_error(result.error().number), ErrorClass::disk_full)
        << result.error().number;
}

TEST(FsWindows, LastWriteTimeCountsFrom1601AndReadsAs1970Nanoseconds)
{
    TempDir dir;
    test::write(dir / "f", "x");
    struct Case {
        std::uint64_t intervals; // 100 ns since 1601-01-01
        std::uint64_t expected;  // ns since 1970-01-01
    };
    // The expected value is (intervals - 116444736000000000) * 100. In the first row
    // 17000000001234567 intervals remain, which gives 1700000000123456700 ns. Earlier times must
    // read as 0, since an unsigned subtraction would wrap to a huge number.
    const Case cases[] = {
        {116444736000000000ULL + 17000000001234567ULL, 1700000000123456700ULL},
        {116444736000000000ULL, 0},
        {116444736000000000ULL - 1, 0}, // before 1970
        {1, 0},
    };
    for (const auto& c : cases) {
        // FILE_WRITE_ATTRIBUTES is the access right SetFileTime needs; the content is not touched.
        HANDLE file = ::CreateFileW((dir / "f").c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        // FILETIME holds the low 32 bits first and the high 32 bits second; the first cast drops
        // the upper half on purpose.
        FILETIME time{static_cast<DWORD>(c.intervals), static_cast<DWORD>(c.intervals >> 32)};
        ASSERT_TRUE(::SetFileTime(file, nullptr, nullptr, &time));
        ::CloseHandle(file);
        auto info = file_info(dir / "f");
        ASSERT_TRUE(info);
        EXPECT_EQ(info->mtime_ns, c.expected) << c.intervals;
        // The same time is read by a second route, through an open folder and a bare name, and
        // both routes must agree.
        auto folder = Folder::open(dir.path());
        ASSERT_TRUE(folder);
        EXPECT_EQ(folder->file_info(L"f")->mtime_ns, c.expected) << c.intervals;
    }
}

TEST(FsWindows, AReadOnlyFileIsReplacedAndAFolderInTheWayIsNotRetried)
{
    TempDir dir;
    test::write(dir / "target", "old");
    // Windows normally refuses to rename over a read-only file, so success below shows that
    // replace_file deals with the flag itself.
    ASSERT_TRUE(::SetFileAttributesW((dir / "target").c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(replace_file(dir / "target", dir / "target.tmp", "new", Durability::flushed));
    EXPECT_EQ(test::read(dir / "target"), "new");

    std::filesystem::create_directories(dir / "folder");
    test::write(dir / "src", "x");
    auto refused = rename_replace(dir / "src", dir / "folder");
    ASSERT_FALSE(refused);
    // Held files are classed as denied. A folder in the way does not go away by waiting, so it
    // must land in another class.
    EXPECT_NE(classify_error(refused.error().number), ErrorClass::denied);
}

TEST(FsWindows, AnOpenFolderRefusesNamesThatLeaveIt)
{
    TempDir dir;
    test::write(dir / "game" / "a.txt", "x");
    // This file really exists, so refusing the names that lead to it cannot be put down to a
    // missing file.
    test::write(dir / "outside.txt", "x");
    auto folder = Folder::open(dir / "game");
    ASSERT_TRUE(folder);
    // A plain name has to work first, or a Folder that refused everything would pass the loop
    // below.
    ASSERT_TRUE(folder->open_file(L"a.txt"));
    ASSERT_TRUE(folder->file_info(L"a.txt"));
    // A named path keeps the buffer alive while the list below holds a raw pointer into it.
    const std::filesystem::path outside = dir / "outside.txt";
    // These cover parent steps with both separators, a drive-relative name, a stream of a file
    // inside the folder, rooted names, a full path and the empty name.
    for (const wchar_t* name :
         {L"..\\outside.txt", L"../outside.txt", L"C:outside.txt", L"a.txt:stream",
          L"\\outside.txt", L"/outside.txt", outside.c_str(), L""}) {
        EXPECT_FALSE(folder->file_info(name)) << std::filesystem::path(name).string();
        EXPECT_FALSE(folder->open_file(name)) << std::filesystem::path(name).string();
    }
    EXPECT_EQ(Folder::open(dir / "outside.txt").error().number, ERROR_DIRECTORY);
}

TEST(FsWindows, FoldersAreMadeAndRemovedWithWindowsErrors)
{
    TempDir dir;
    ASSERT_TRUE(create_dirs(dir / "a" / "b" / "c"));
    // Making folders that already stand counts as success.
    ASSERT_TRUE(create_dirs(dir / "a" / "b" / "c"));
    test::write(dir / "a" / "b" / "c" / "ro", "x");
    ASSERT_TRUE(
        ::SetFileAttributesW((dir / "a" / "b" / "c" / "ro").c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(remove_tree(dir / "a"));
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));
    // Removing a tree that is already gone succeeds, while remove_file on the same name reports
    // the missing file.
    EXPECT_TRUE(remove_tree(dir / "a"));
    EXPECT_EQ(remove_file(dir / "a").error().number, ERROR_FILE_NOT_FOUND);
    test::write(dir / "file", "");
    EXPECT_FALSE(create_dirs(dir / "file" / "sub"));
    EXPECT_EQ(file_info(dir / "missing").error().number, ERROR_FILE_NOT_FOUND);
}

/// The self-update's swap: Windows will not overwrite or delete the program file of
/// a running process, but it lets the file be renamed aside, and the new build take
/// the name; the aside file goes once the old process has ended.
TEST(FsWindows, ARunningProgramIsMovedAsideAndReplaced)
{
    TempDir dir;
    const auto self = current_exe();
    ASSERT_TRUE(self);
    const auto exe = dir / "launcher.exe";
    const auto old = dir / "launcher.exe.old";
    // The test runs a copy of its own program, so the renames never touch the file this process
    // runs from.
    ASSERT_TRUE(copy_over(*self, exe));
    test::write(dir / "launcher.exe.ok", "new build");

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION running{};
    // CreateProcessW may write into the command line, so it gets a modifiable string. The quotes
    // keep a path with spaces as one argument.
    std::wstring line = L"\"" + exe.native() + L"\" --gtest_list_tests";
    // Suspended, the process keeps its program file in use but never runs, so it cannot end before
    // the checks do.
    ASSERT_TRUE(::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE,
                                 CREATE_SUSPENDED, nullptr, dir.path().c_str(), &startup,
                                 &running));
    ASSERT_FALSE(copy_over(dir / "launcher.exe.ok", exe))
        << "a running program is not written in place";
    // The order matters: moving the running file aside frees the name, and only then can the new
    // build take it.
    EXPECT_TRUE(rename_replace(exe, old));
    EXPECT_TRUE(rename_replace(dir / "launcher.exe.ok", exe));
    EXPECT_EQ(test::read(exe), "new build");

    ::TerminateProcess(running.hProcess, 0);
    ::WaitForSingleObject(running.hProcess, 10000);
    ::CloseHandle(running.hThread);
    ::CloseHandle(running.hProcess);
    // Termination only begins the end of a process; the wait before this lets Windows release the
    // program file so it can be deleted.
    EXPECT_TRUE(remove_file(old));
}

TEST(DirsWindows, DataFoldersAreTheUsersKnownFolders)
{
    const auto roaming = roaming_data_dir();
    const auto local = local_data_dir();
    ASSERT_TRUE(roaming && local);
    EXPECT_TRUE(roaming->is_absolute());
    // The standard profile ends these two paths differently, so a mix-up of the folders would show
    // here.
    EXPECT_EQ(roaming->filename(), "Roaming");
    EXPECT_EQ(local->filename(), "Local");
    EXPECT_GE(logical_processor_count(), 1U);
}

} // namespace
} // namespace orvane::platform
