#pragma once

#include "app/update_error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvane {

/// What the launcher last saw of one installed file.
struct Known {
    std::uint64_t size = 0;
    /// Last-write time in nanoseconds since 1970 (0 for anything earlier).
    std::uint64_t mtime = 0;
    /// SHA-256 in lowercase hex; empty for a file whose size was wrong, never hashed.
    std::string sha256;

    bool operator==(const Known&) const = default;
};

/// The per-installation state in `.ovlauncher/state.json`.
struct LocalState {
    /// Serial of the last release installed completely; 0 for none.
    std::uint64_t serial = 0;
    std::optional<std::string> client_version;
    std::optional<std::string> game_exe;
    /// Keyed by manifest path exactly as the manifest writes it (case matters).
    std::unordered_map<std::string, Known> files;
    /// The clock's reading (seconds since 1970) at the start of the run that last wrote
    /// this state; 0 when not known. A clock that later reads well before it is wrong.
    std::uint64_t run_at = 0;

    bool operator==(const LocalState&) const = default;
};

inline constexpr std::string_view kStateDir = ".ovlauncher";

/// Creates the game folder when it is missing and its `.ovlauncher` folder, and answers
/// the latter. A symbolic link or a file where `.ovlauncher` belongs is refused: the
/// launcher writes its state, log and downloads there, and a link would send those
/// writes somewhere else.
[[nodiscard]] Result<std::filesystem::path> make_state_dir(const std::filesystem::path& game_dir);

/// Reads the state of the installation in `game_dir`. Never fails: any problem at all
/// gives the empty state, so the next scan simply hashes everything again.
[[nodiscard]] LocalState load_state(const std::filesystem::path& game_dir);

/// The compact JSON text `save_state` writes.
[[nodiscard]] std::string state_text(const LocalState& state);

/// Writes the state through `state.json.tmp`, flushed to the device before it is
/// renamed over `state.json`, so the file always holds one complete state.
[[nodiscard]] Result<void> save_state(const LocalState& state, const std::filesystem::path& game_dir);

} // namespace orvane
