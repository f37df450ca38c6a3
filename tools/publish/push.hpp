#pragma once

#include "failure.hpp"
#include "s3_client.hpp"
#include "s3_config.hpp"
#include "update/manifest.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::publish {

/// S3 caps a single PUT at 5 GiB and an upload at 10,000 parts of at least 5 MiB.
inline constexpr std::uint64_t kMinPartSize = std::uint64_t{5} * 1024 * 1024;
inline constexpr std::uint64_t kMaxPutSize = std::uint64_t{5} * 1024 * 1024 * 1024;
inline constexpr std::uint64_t kMaxParts = 10000;
inline constexpr std::uint64_t kDefaultPartSize = std::uint64_t{64} * 1024 * 1024;

/// One destination as given on the command line, with its own credentials options.
struct PushDestination {
    std::string text;
    s3::AccessOptions access{};
};

struct PushOptions {
    std::filesystem::path mirror_dir;
    PublicKey key{};
    std::vector<PushDestination> destinations;
    /// Files larger than this go up in parts.
    std::uint64_t multipart_threshold = kDefaultPartSize;
    std::uint64_t part_size = kDefaultPartSize;
    /// Uploads in flight at once, over all destinations.
    unsigned parallel = 8;
    /// max-age of manifest.json and the patch indexes; none means "no-cache".
    std::optional<std::uint64_t> manifest_max_age{};
    /// Reads every needed file back from every destination and compares its SHA-256; a
    /// damaged one is sent again, once, before the manifest goes up.
    bool verify_remote = false;
    s3::RetryPolicy retry{};
};

struct PushSummary {
    std::uint64_t serial = 0;
    /// Files the release needs on each destination (objects, patches, indexes, manifest).
    std::uint64_t needed = 0;
    /// Files sent, over all destinations, and their bytes.
    std::uint64_t uploaded = 0;
    std::uint64_t uploaded_bytes = 0;
    /// Files found already present with the right length, over all destinations.
    std::uint64_t present = 0;
    std::uint64_t verified = 0;
    /// Files --verify-remote found damaged and sent again: destination, file, problem.
    std::vector<std::string> repaired;
    /// The public base URL of each destination, in order.
    std::vector<std::string> urls;
    /// Patches of the folder that lead between contents no verified manifest names (a
    /// withdrawn next release's): not checked, so not sent.
    std::vector<std::string> left_out;
};

/// A destination ready for requests.
struct OpenDestination {
    std::string text;
    std::unique_ptr<s3::Client> client;
};

/// Parses and resolves every destination and checks that its bucket answers to these
/// credentials; nothing is written.
[[nodiscard]] Outcome<std::vector<OpenDestination>>
open_destinations(const std::vector<PushDestination>& destinations, const s3::RetryPolicy& retry);

/// Uploads the release in `options.mirror_dir` in the one order that is always safe:
/// every object and patch it needs to every destination, confirmed by a listing; then
/// the release's patch index; then manifest.json, last, on every destination. A file already
/// present with the right length is kept (objects and patches are named by content).
/// The folder's lock is held throughout; the manifests and patch indexes sent are the
/// bytes verified at the start, and every compressed object and patch is checked against
/// the signed manifests before the first upload.
[[nodiscard]] Outcome<PushSummary> push(const PushOptions& options);

/// The Cache-Control header of a mirror file.
[[nodiscard]] std::string cache_control(std::string_view relative,
                                        std::optional<std::uint64_t> manifest_max_age);

} // namespace orvane::publish
