#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

/// The reference programs of bench_scan, as each system has them.
namespace orvane::bench {

/// A plain metadata loop over `relative` (paths below `dir`), one thread, one call per
/// file by its whole path: `stat` on POSIX, `GetFileAttributesExW` on Windows. Returns
/// the sum of the sizes found.
[[nodiscard]] std::uint64_t metadata_loop(const std::filesystem::path& dir,
                                          const std::vector<std::string>& relative);

/// One run of the system's `sha256sum` over every file, a whole process reading a list
/// of paths (the list is written into `dir` here, once). Empty where the system has no
/// such tool (Windows, Wine): the benchmark then shows that row as not measured.
[[nodiscard]] std::function<void()> sha256sum_run(const std::filesystem::path& dir,
                                                  const std::vector<std::string>& relative);

/// The plain Windows way to learn every file's size and time: a walk of the folders
/// below `dir` that reads each folder's entries in large batches
/// (`FindFirstFileExW` with `FIND_FIRST_EX_LARGE_FETCH`), one thread, no handle per
/// file. The run returns the sum of the sizes of the files found. Empty where the
/// system has no such walk to compare with (POSIX has `stat` above).
[[nodiscard]] std::function<std::uint64_t()> directory_walk(const std::filesystem::path& dir);

/// The plain Windows way to hash every file: `threads` threads take the files in turn,
/// open each by its whole path (`CreateFileW`), read it in 1 MiB blocks (`ReadFile`) and
/// hash it with CNG's SHA-256, one hash object per file. The run returns the number of
/// bytes hashed. Empty on POSIX, where `sha256sum` and the machine limit serve.
[[nodiscard]] std::function<std::uint64_t()>
plain_hashing(const std::filesystem::path& dir, const std::vector<std::string>& relative,
              unsigned threads);

/// What a handle per file costs: one thread opens each file for its attributes only,
/// reads size and time from the handle and closes it again. The run returns the sum of
/// the sizes. Empty on POSIX, where a handle is a file descriptor and `stat` needs none.
[[nodiscard]] std::function<std::uint64_t()>
handle_per_file_loop(const std::filesystem::path& dir, const std::vector<std::string>& relative);

} // namespace orvane::bench
