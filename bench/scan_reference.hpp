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

} // namespace orvane::bench
