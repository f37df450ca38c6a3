#pragma once

#include "support/signing.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

/// What the fuzz targets share: the fixed signing key, a private scratch folder, and
/// ways to cut one input into several.
namespace orvane::fuzz {

/// The key every target signs and verifies with; the seed corpus is signed with it too.
[[nodiscard]] const test::SigningKey& key();

/// A folder of this process's own, made on first use and removed at exit. Targets that
/// drive a file reader write the input there first, as the launcher finds it on disk.
[[nodiscard]] const std::filesystem::path& scratch();

/// Replaces `path` with `bytes` (written whole, no temporary: the reader under test
/// never runs at the same time).
void put(const std::filesystem::path& path, std::string_view bytes);

/// The input as text.
[[nodiscard]] inline std::string_view text(const std::uint8_t* data, std::size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

/// Splits `input` at each occurrence of `separator`, so that a dictionary entry lets the
/// fuzzer move parts around. At most `parts` pieces; the last takes the rest.
[[nodiscard]] std::vector<std::string_view> split(std::string_view input, std::string_view separator,
                                                  std::size_t parts);

/// Stops the process with a message on stderr: the property `what` does not hold. The
/// fuzzer reports it as a crash and keeps the input.
[[noreturn]] void broken(std::string_view what);

} // namespace orvane::fuzz
