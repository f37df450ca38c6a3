#pragma once

#include "app/update_error.hpp"
#include "update/download.hpp"
#include "update/install_state.hpp"
#include "update/manifest.hpp"
#include "update/mirrors.hpp"
#include "update/progress.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

/// Pre-download: the files of a mirror's next release, fetched while the current one
/// stays installed and playable, so that the update on the release's day finds them at
/// hand. The next release is signed and checked exactly as the current one; what is
/// fetched for it is verified as it arrives and again when the update takes it, so a
/// store damaged meanwhile costs a download, never a wrong file.
///
/// The store, `.ovlauncher/predownload`, holds verified contents named by their SHA-256
/// and the part files of transfers still going (named as in the staging folder). It
/// never holds more than the next release lists.
namespace orvane {

namespace http {
class Client;
}

/// The name of the next release's signed manifest beside `manifest.json`.
inline constexpr std::string_view kNextManifestName = "manifest.next.json";

/// The pre-download store of a game folder.
[[nodiscard]] std::filesystem::path predownload_dir(const std::filesystem::path& game_dir);

/// Fetches `{mirror}/manifest.next.json` and decodes it as the current manifest is
/// decoded (same key, same rules). Nothing when the mirror says it has none: 404, or
/// 410 (a withdrawn announcement, as `check` reads it too). Every other answer is an
/// error as `fetch_manifest` gives it: a network failure or another status is
/// `offline`, a body that does not verify is refused. `stop` ends the request at once
/// (an `offline` error then).
[[nodiscard]] Result<std::optional<Manifest>>
fetch_next_manifest(const http::Client& client, std::string_view mirror,
                    const std::optional<PublicKey>& key,
                    std::chrono::milliseconds limit = kManifestLimit,
                    std::stop_token stop = {});

/// Why a verified next release is not one to pre-download after the installed release
/// `current_serial` at `now`: its serial is not above it, or it has expired. Nothing
/// when it is.
[[nodiscard]] std::optional<std::string> next_release_problem(const Manifest& next,
                                                              std::uint64_t current_serial,
                                                              std::int64_t now);

/// What updating from the installation `state` describes to `next` would fetch: one
/// entry for each content of `next` that is not already at one of its paths (by the
/// state's hashes), in the order of first appearance.
[[nodiscard]] std::vector<FileEntry> predownload_plan(const Manifest& next, const LocalState& state);

/// Whether the store holds a file for `entry`'s content (not yet checked again).
[[nodiscard]] bool is_predownloaded(const std::filesystem::path& store, const FileEntry& entry);

/// Removes everything from the store that `plan` does not need: contents it does not
/// list, part files of other transfers, anything that is not a plain file.
void prune_predownloads(const std::filesystem::path& store, const std::vector<FileEntry>& plan);

/// Moves the stored content of `entry` into `staging` and checks its size and SHA-256
/// there. The path of the checked file; nothing when the store has none or it is not
/// what `entry` names (then it is deleted, and the object is downloaded as usual).
[[nodiscard]] std::optional<std::filesystem::path>
take_predownloaded(const std::filesystem::path& store, const std::filesystem::path& staging,
                   const FileEntry& entry);

/// Fetches into the store what `predownload_plan` lists for `next` and the state saved
/// in `game_dir`: by patch from the installed file where the mirror offers one (the
/// installed file is only read), as the whole object otherwise, each verified against
/// `next`, up to `options.parallel` at a time and under `options.limiter`. First the
/// store loses what this release does not need, then the free space is checked
/// (`free_space`, the system's figure unless set). `progress` counts the bytes and
/// files of this release, the stored ones as done. The first failure stops the rest
/// (part files stay, as in the download phase); `stop` ends it the same way.
[[nodiscard]] Result<void> predownload_release(
    const http::Client& client, const std::vector<std::string>& mirrors,
    const std::filesystem::path& game_dir, const Manifest& next, ProgressState& progress,
    const DownloadOptions& options,
    const std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>& free_space,
    std::stop_token stop);

} // namespace orvane
