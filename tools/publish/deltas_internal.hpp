// What making and checking patches share: the publisher's folder of kept manifests,
// and stored contents mapped and patches decoded against their hashes.
#pragma once

#include "failure.hpp"
#include "platform/fs.hpp"
#include "update/manifest.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace orvane::publish {

/// Where the publisher keeps the manifests it has published, one per serial.
[[nodiscard]] std::filesystem::path history_dir(const std::filesystem::path& mirror_dir);

/// The content of a stored object as a mapping: a plain object is mapped where it is, a
/// compressed one is expanded into `scratch` first. Checked against its hash, so that a
/// damaged store never yields patches that no installed file can use.
[[nodiscard]] Outcome<platform::MappedFile> map_content(const std::filesystem::path& object,
                                                        bool gz, std::uint64_t size,
                                                        std::string_view sha256,
                                                        const std::filesystem::path& scratch);

/// Whether the patch in `patch` turns `old` into exactly `entry`'s content, decoded into
/// `scratch`, which is gone afterwards.
[[nodiscard]] bool decodes_to(std::span<const std::byte> old, const std::filesystem::path& patch,
                              const FileEntry& entry, const std::filesystem::path& scratch);

} // namespace orvane::publish
