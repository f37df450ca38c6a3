#pragma once

#include "app/endpoints.hpp"
#include "failure.hpp"
#include "mirror_reader.hpp"
#include "update/manifest.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

/// Patches between releases: which ones a release gets, making them, and checking them.
/// A patch turns an installed file of an earlier release into the file of this one; the
/// launcher checks what it produces against the signed manifest, so patches need no
/// signature of their own.
namespace orvane::publish {

/// Chosen by measurement (bench/RESULTS.md): the smallest patches among the levels that
/// make at least 20 MB/s on one core, within 6% of level 19's, which makes 1.5 MB/s.
inline constexpr int kDefaultDeltaLevel = 9;
/// Files outside these sizes get no patch: small ones cost little whole, and the
/// launcher's patch window reaches 2 GiB.
inline constexpr std::uint64_t kMinDeltaFile = 64 * 1024;
inline constexpr std::uint64_t kMaxDeltaFile = std::uint64_t{2} * 1024 * 1024 * 1024;

struct DeltaOptions {
    /// Patches are made from the files of this many earlier releases; 0 makes none.
    unsigned releases = 2;
    int level = kDefaultDeltaLevel;
};

struct DeltaSummary {
    std::uint64_t considered = 0;
    std::uint64_t patches = 0;
    std::uint64_t bytes = 0;
};

/// "deltas/{serial}.json" and "deltas/{to[0..2]}/{from}-{to}.zst", relative to the mirror.
[[nodiscard]] std::string delta_index_path(std::uint64_t serial);
[[nodiscard]] std::string patch_path(std::string_view from, std::string_view to);

/// Keeps the envelope of release `serial` in the publisher's folder, where later
/// releases find the files they make patches from.
[[nodiscard]] Outcome<void> keep_manifest(const std::filesystem::path& mirror_dir,
                                          std::uint64_t serial, std::string_view envelope);

/// Keeps the mirror's published manifest too, when it verifies and is not kept yet, so
/// that a mirror published before manifests were kept gets patches from its last release.
[[nodiscard]] Outcome<void> keep_published(const std::filesystem::path& mirror_dir,
                                           const PublicKey& key);

/// Makes the patches from the files of the last `options.releases` kept releases below
/// `manifest.serial` to `manifest`, for every path whose content changed and whose old
/// and new sizes are both within the limits, on every processor; keeps a patch only when
/// it is at most half the new object's transfer length; then writes the index. Both
/// contents are read from the store (checked against their hashes), for the paths of
/// this build's `sources` (manifest path to file). A patch already in the mirror is
/// listed again only after it decodes to the new content; otherwise it is made anew.
[[nodiscard]] Outcome<DeltaSummary>
make_deltas(const std::filesystem::path& mirror_dir, const std::filesystem::path& staging,
            const Manifest& manifest,
            const std::unordered_map<std::string, std::filesystem::path>& sources,
            const PublicKey& key, const DeltaOptions& options);

struct DeltaCheck {
    std::uint64_t patches = 0;
    std::vector<std::string> problems;
};

/// Checks the release's patch index: readable, every patch leading to content of this
/// release and present with its listed length; with `decode`, every patch also applied
/// to its old object and compared with its new hash. A mirror without an index has no
/// patches, which is no problem.
[[nodiscard]] DeltaCheck check_deltas(MirrorReader& mirror, const Manifest& manifest, bool decode);

} // namespace orvane::publish
