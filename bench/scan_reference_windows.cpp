/*
 * Reads file metadata and contents through plain Win32 calls, as figures to compare a scan with.
 * The metadata loop works at once; the other functions return a callable that works when run,
 * empty for `sha256sum`. The folder walk finds its files itself, while the remaining runs follow
 * the caller's list. The hashing threads share one algorithm provider, a next-file index and a
 * total, and a file marked as failed aborts the program after they are joined; the metadata runs
 * leave out what they cannot open or query.
 */
#include "scan_reference.hpp"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

namespace orvane::bench {
namespace {

// Joins the two 32-bit halves that Win32 reports: high 1 and low 5 give 4294967301. The cast has
// to come before the shift, since shifting a 32-bit value by 32 is undefined.
std::uint64_t size_of(DWORD high, DWORD low)
{
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

/// Sums the sizes of the files below `folder` (native text without a trailing
/// separator), folder by folder.
std::uint64_t walk(const std::wstring& folder)
{
    WIN32_FIND_DATAW entry{};
    HANDLE search = ::FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &entry,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    // A folder that cannot be opened counts as 0 bytes, and the walk goes on with its siblings.
    if (search == INVALID_HANDLE_VALUE) {
        return 0;
    }
    std::uint64_t sum = 0;
    do {
        const std::wstring_view name = entry.cFileName;
        // Following `.` or `..` would make the recursion endless. In a do-while, `continue` jumps
        // to the condition, so the next entry is still fetched.
        if (name == L"." || name == L"..") {
            continue;
        }
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            sum += walk(folder + L"\\" + entry.cFileName);
        } else {
            sum += size_of(entry.nFileSizeHigh, entry.nFileSizeLow);
        }
    } while (::FindNextFileW(search, &entry));
    ::FindClose(search);
    return sum;
}

/// Hashes one open file with its own CNG hash object; false on any failure.
bool hash_one(HANDLE file, BCRYPT_ALG_HANDLE algorithm, unsigned char* buffer, DWORD block,
              std::uint64_t& bytes)
{
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
        return false;
    }
    bool ok = true;
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file, buffer, block, &got, nullptr)) {
            ok = false;
            break;
        }
        // A successful read of 0 bytes is the end of the file; an empty file gets here on the
        // first pass.
        if (got == 0) {
            break;
        }
        ok = BCRYPT_SUCCESS(::BCryptHashData(hash, buffer, got, 0));
        bytes += got;
    }
    unsigned char digest[32];
    // The digest is dropped, but finishing it keeps the full cost of a hash in the measured time.
    ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest, sizeof digest, 0));
    ::BCryptDestroyHash(hash);
    return ok;
}

} // namespace

std::uint64_t metadata_loop(const std::filesystem::path& dir,
                            const std::vector<std::string>& relative)
{
    // The cheapest documented call that reads a file's size and times by its path; it
    // is what a plain stat costs on Windows (the C runtime's _wstat does more).
    WIN32_FILE_ATTRIBUTE_DATA data{};
    std::uint64_t sum = 0;
    for (const auto& path : relative) {
        if (::GetFileAttributesExW((dir / path).c_str(), GetFileExInfoStandard, &data)) {
            sum += size_of(data.nFileSizeHigh, data.nFileSizeLow);
        }
    }
    return sum;
}

std::function<void()> sha256sum_run(const std::filesystem::path&, const std::vector<std::string>&)
{
    return {};
}

std::function<std::uint64_t()> directory_walk(const std::filesystem::path& dir)
{
    return [root = dir.native()] { return walk(root); };
}

std::function<std::uint64_t()> plain_hashing(const std::filesystem::path& dir,
                                             const std::vector<std::string>& relative,
                                             unsigned threads)
{
    // Joining the paths here keeps that work out of the run itself.
    std::vector<std::wstring> paths;
    paths.reserve(relative.size());
    for (const auto& path : relative) {
        paths.push_back((dir / path).native());
    }
    return [paths = std::move(paths), threads] {
        BCRYPT_ALG_HANDLE algorithm = nullptr;
        if (!BCRYPT_SUCCESS(
                ::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
            std::abort();
        }
        constexpr DWORD kBlock = 1024 * 1024;
        std::atomic<std::size_t> next{0};
        std::atomic<std::uint64_t> total{0};
        std::atomic<bool> failed{false};
        const auto worker = [&] {
            // Each worker has its own buffer. Plain `new[]` leaves the bytes uninitialised, where
            // `std::make_unique` would zero them first.
            const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBlock]);
            std::uint64_t bytes = 0;
            // `next++` gives each index to one thread only. With 3 files and 2 threads, the values
            // 3 and 4 end the two loops.
            for (std::size_t i = next++; i < paths.size(); i = next++) {
                HANDLE file =
                    ::CreateFileW(paths[i].c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
                if (file == INVALID_HANDLE_VALUE) {
                    failed = true;
                    continue;
                }
                if (!hash_one(file, algorithm, buffer.get(), kBlock, bytes)) {
                    failed = true;
                }
                ::CloseHandle(file);
            }
            // Added once per worker, so the threads do not contend for `total` at every block.
            total += bytes;
        };
        {
            // The calling thread works too: `threads` = 4 starts 3 more, and 0 or 1 starts none.
            // Leaving this scope joins them, which must happen before the provider is closed and
            // the results are read.
            std::vector<std::jthread> workers;
            for (unsigned t = 1; t < threads; ++t) {
                workers.emplace_back(worker);
            }
            worker();
        }
        ::BCryptCloseAlgorithmProvider(algorithm, 0);
        if (failed) {
            std::abort();
        }
        return total.load();
    };
}

std::function<std::uint64_t()> handle_per_file_loop(const std::filesystem::path& dir,
                                                    const std::vector<std::string>& relative)
{
    return [&dir, &relative] {
        std::uint64_t sum = 0;
        for (const auto& path : relative) {
            // The backup flag lets the call open a folder as well as a file. Asking for attributes
            // only means that another program's exclusive open does not block it.
            HANDLE file =
                ::CreateFileW((dir / path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            if (file == INVALID_HANDLE_VALUE) {
                continue;
            }
            FILE_STANDARD_INFO standard{};
            FILE_BASIC_INFO basic{};
            // The times in `basic` do not enter the sum; the query is made because reading them is
            // part of the cost being measured.
            if (::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) &&
                ::GetFileInformationByHandleEx(file, FileStandardInfo, &standard,
                                               sizeof standard)) {
                sum += static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
            }
            ::CloseHandle(file);
        }
        return sum;
    };
}

} // namespace orvane::bench
