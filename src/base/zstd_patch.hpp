#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>

/// Binary patches: one zstd frame that decompresses to the new content of a file when
/// the old content is given as its prefix, the form `zstd --patch-from=OLD NEW` writes.
/// This is the only place that sees libzstd.
namespace orvane::zstd {

/// The largest window a patch may ask for (2 GiB), which covers files up to 2 GiB.
inline constexpr unsigned kMaxWindowLog = 31;

/// Decodes `patch` against `old` into `out` and answers the number of bytes produced.
/// Refused, with a description: anything but exactly one zstd frame, a window over
/// 2 GiB, a frame that declares a content size other than `out.size()`, and output
/// that would not fit into `out`. Nothing is allocated in proportion to the files:
/// the old content and the output are read and written where they lie.
[[nodiscard]] tl::expected<std::size_t, std::string> apply_patch(std::span<const std::byte> old,
                                                                 std::span<const std::byte> patch,
                                                                 std::span<std::byte> out);

/// Receives each piece of a patch as it is made; false stops making it.
using PatchSink = std::function<bool(std::span<const std::byte>)>;

/// Makes a patch from `old` to `updated` at compression `level` with long-distance
/// matching and a window that covers both, handing it to `sink` in pieces. Answers the
/// patch's length, or nothing when it would be longer than `limit` (making stops as
/// soon as it is), or a description of a failure (including a sink that refused).
[[nodiscard]] tl::expected<std::optional<std::uint64_t>, std::string>
make_patch(std::span<const std::byte> old, std::span<const std::byte> updated, int level,
           std::uint64_t limit, const PatchSink& sink);

/// The window log a patch between files of these sizes uses: enough to reach from the
/// end of the new content back to the start of the old, as the command-line tool picks it.
[[nodiscard]] unsigned patch_window_log(std::uint64_t old_size, std::uint64_t new_size) noexcept;

} // namespace orvane::zstd
