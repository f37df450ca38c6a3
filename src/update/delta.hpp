#pragma once

#include "app/update_error.hpp"
#include "update/install_state.hpp"
#include "update/manifest.hpp"
#include "update/progress.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

/// Patches between releases. A mirror may publish, beside a release's objects, zstd
/// patches that turn an installed file of an earlier release into a file of this one,
/// and an index listing them. The index is not signed: it only says which patches
/// exist. Whatever a patch produces is checked against the signed manifest exactly as
/// a downloaded object is, and any failure on the way means the whole object is
/// fetched instead.
namespace orvane {

namespace http {
class Client;
}
struct DownloadOptions;

/// A mirror's index is read only up to this size; a larger one is ignored.
inline constexpr std::uint64_t kMaxDeltaIndex = 4 * 1024 * 1024;

/// One patch an index lists: from content `from` to content `to`, `size` bytes long.
struct DeltaRecord {
    std::string from;
    std::string to;
    std::uint64_t size = 0;
};

/// The patches one release's index offers.
class DeltaIndex {
public:
    /// Reads `{"from","to","size"}` records from a JSON array, ignoring other members;
    /// hashes must be 64 lowercase hex digits. The problem, for the publisher's check.
    [[nodiscard]] static tl::expected<DeltaIndex, std::string> read(std::string_view text);
    /// `read`, where anything malformed gives the empty index: a bad index costs the
    /// patches, never the run.
    [[nodiscard]] static DeltaIndex parse(std::string_view text);

    /// Every listed patch, in no particular order.
    [[nodiscard]] std::vector<DeltaRecord> records() const;

    /// The length of the patch from content `from` to content `to`, when offered.
    [[nodiscard]] std::optional<std::uint64_t> size_of(std::string_view from,
                                                       std::string_view to) const;
    [[nodiscard]] bool empty() const noexcept { return m_sizes.empty(); }

private:
    /// Keyed by FROM and TO written one after the other.
    std::unordered_map<std::string, std::uint64_t> m_sizes;
};

/// "{base}/deltas/{serial}.json".
[[nodiscard]] std::string delta_index_url(std::string_view base, std::uint64_t serial);
/// "{base}/deltas/{first two hex digits of to}/{from}-{to}.zst".
[[nodiscard]] std::string patch_url(std::string_view base, std::string_view from,
                                    std::string_view to);

/// Whether any entry to fetch has a local file whose content this run knows (the
/// state's record, as the scan left it, has a hash), so that a patch could serve it.
[[nodiscard]] bool may_patch(const std::vector<FileEntry>& fetch, const LocalState& state);

/// Fetches the index of release `serial` from `mirror`. Every failure (no answer, an
/// error status, over 4 MiB, malformed) gives the empty index.
[[nodiscard]] DeltaIndex fetch_delta_index(const http::Client& client, std::string_view mirror,
                                           std::uint64_t serial, const DownloadOptions& options,
                                           std::stop_token stop);

/// A patch worth trying for one object: from the content of `old_file` (hash `from`).
struct PatchOffer {
    std::string from;
    std::uint64_t size = 0;
    std::filesystem::path old_file;
};

/// The patch to try for a group of entries sharing one object: the first entry whose
/// installed file has a hash the state trusts and for which the index offers a patch
/// shorter than the object itself.
[[nodiscard]] std::optional<PatchOffer> patch_offer(const std::vector<const FileEntry*>& group,
                                                    const LocalState& state,
                                                    const DeltaIndex& index,
                                                    const std::filesystem::path& game_dir);

/// Confirms by ordinary reads that the installed file is the patch's base, copying it
/// into `staging` as it goes, and only then fetches the offered patch (one attempt per
/// mirror, resuming a part file, counting its bytes in `done_bytes` and in `counted`),
/// applies it to the copy into the entry's ok file (made new, never through a link)
/// and checks size and SHA-256 against the entry. Returns the ok path; an error (an
/// exception on the way included) means the caller fetches the object instead, after
/// taking `counted` back from `done_bytes`, and leaves no file of the patch in
/// `staging` but a part file that did not come whole. The installed file is only read.
[[nodiscard]] Result<std::filesystem::path>
download_patch(const http::Client& client, const std::vector<std::string>& mirrors,
               const std::filesystem::path& staging, const FileEntry& entry,
               const PatchOffer& offer, ProgressState& progress, std::uint64_t& counted,
               const DownloadOptions& options, const std::stop_token& stop);

} // namespace orvane
