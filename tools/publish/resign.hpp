#pragma once

#include "failure.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace orvane::publish {

/// The expiry a release signed now gets for a validity of `seconds`: now plus that,
/// in seconds since 1970.
[[nodiscard]] std::uint64_t expiry_after(std::int64_t seconds);

struct ResignOptions {
    std::filesystem::path key_file;
    std::filesystem::path mirror_dir;
    /// How long from now the re-signed release stays valid, in seconds.
    std::int64_t expires_in = 0;
};

struct ResignSummary {
    std::uint64_t previous_serial = 0;
    std::uint64_t serial = 0;
    std::uint64_t expires = 0;
    /// The serial the announced next release was signed again with, when the new current
    /// serial reached its old one.
    std::optional<std::uint64_t> next_serial;
};

/// Signs the mirror's current release again with the next serial and a new expiry, and
/// changes nothing else: the same files, objects and patches. The patch index is
/// offered under the new serial too (the launcher asks for it by serial), before the
/// new manifest.json replaces the old one in one rename. An announced next release
/// (`manifest.next.json`) that the new serial would reach is signed again first, one
/// serial above it (its patch index copied the same way, its expiry renewed if it had
/// one), so that launchers never see it fall behind the current release.
[[nodiscard]] Outcome<ResignSummary> resign(const ResignOptions& options);

} // namespace orvane::publish
