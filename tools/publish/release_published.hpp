// The releases a mirror folder publishes now, read back and verified with the
// publisher's key, and whether two releases install the same thing.
#pragma once

#include "failure.hpp"
#include "keys.hpp"
#include "update/manifest.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvane::publish {

struct Previous {
    std::uint64_t serial = 0;
    /// Compressed lengths the previous release recorded, by hash.
    std::unordered_map<std::string, std::uint64_t> gz;
    /// The previous release's file paths.
    std::vector<std::string> paths;
    Manifest manifest;
};

/// The release the mirror holds now, verified with the publisher's own key.
[[nodiscard]] Outcome<std::optional<Previous>>
read_previous(const std::filesystem::path& manifest_file, const SigningKey& key);

/// Whether two releases install the same thing: the same files with the same contents,
/// the same game executable, version and launcher build.
[[nodiscard]] bool same_release(const Manifest& a, const Manifest& b);

} // namespace orvane::publish
