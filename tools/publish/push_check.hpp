// What push reads and checks before anything leaves the mirror folder: the release's
// manifest and files, and every compressed object and patch it is about to send,
// against what the signed manifests say.
#pragma once

#include "failure.hpp"
#include "objects.hpp"
#include "upload.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::publish {

/// What the files of the mirror folder must be, from the manifests push verified.
struct Expected {
    /// Every compressed object the current and the next release list, by its path below
    /// the mirror folder: what its manifest entry promises.
    std::map<std::string, ObjectPromise> compressed;
    /// The size of every content a verified manifest names (the current, the next and the
    /// kept ones), by SHA-256: what a patch starts from and leads to.
    std::map<std::string, std::uint64_t> content_sizes;
};

/// A patch's two contents, from its name "deltas/ab/{from}-{to}.zst"; nothing for any
/// other file.
[[nodiscard]] std::optional<std::pair<std::string, std::string>>
patch_contents(std::string_view relative);

/// The release of the manifest `envelope` read from `manifest_path`, verified with the
/// key, and the files it needs: every object the manifest lists, and every patch and
/// patch index of the folder. A listed object missing from the folder, or of the wrong
/// length, fails. What the manifest promises about its contents goes into `expected`.
[[nodiscard]] Outcome<std::pair<Manifest, std::vector<LocalFile>>>
release_of(const std::filesystem::path& manifest_path, const std::string& envelope,
           const PushOptions& options, Expected& expected);

/// Checks the compressed objects and patches among `files` the way a launcher would use
/// them: a compressed object must decompress to its entry's size and SHA-256; a patch,
/// applied to the stored content it starts from, must give exactly the content its name
/// says. Each checked file's `sha256` becomes the hash of the bytes checked, so that the
/// store refuses whatever else might later be read under that name. Runs on every
/// processor, with scratch files in `scratch`. Fails naming every damaged file.
[[nodiscard]] Outcome<void> check_outgoing(const std::filesystem::path& mirror_dir,
                                           const std::filesystem::path& scratch,
                                           const std::vector<LocalFile*>& files,
                                           const Expected& expected);

} // namespace orvane::publish
