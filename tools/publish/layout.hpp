#pragma once

#include "update/manifest.hpp"
#include "update/placement.hpp"
#include "update/predownload.hpp"

#include <cstdint>
#include <string>
#include <string_view>

/// Where things live on a mirror, as the launcher's download engine builds its URLs.
namespace orvane::publish {

inline constexpr std::string_view kManifestName = "manifest.json";
/// The next release, which launchers fetch ahead of its day.
inline constexpr std::string_view kNextManifestName = orvane::kNextManifestName;

/// The launcher refuses a manifest download larger than this.
inline constexpr std::uint64_t kMaxEnvelopeSize = 8388608;

/// The publisher's own folder inside a mirror folder: the lock and the staging area.
/// Nothing in it is ever served or needs uploading.
inline constexpr std::string_view kWorkDirName = ".orvane-publish";

/// "objects/ab/abcd…" or "objects/ab/abcd….gz", relative to the mirror's base: the
/// launcher's own URL rule with an empty base.
[[nodiscard]] inline std::string object_path(std::string_view sha256, bool gz)
{
    FileEntry entry;
    entry.sha256 = sha256;
    if (gz) {
        entry.gz = 0;
    }
    return object_url("", entry).substr(1);
}

} // namespace orvane::publish
