// Reading and checking a release's input: the game folder walked, and its names and
// sizes held against the launcher's own rules.
#include "release_input.hpp"

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "platform/fs.hpp"
#include "update/manifest.hpp"
#include "update/manifest_rules.hpp"
#include "windows_names.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <unordered_set>

namespace orvane::publish {
namespace {

/// The folder the launcher keeps inside the game folder; never part of a release.
constexpr std::string_view kLauncherFolder = ".ovlauncher";
/// Problems beyond this many are counted, not listed: a full disk fails every object.
constexpr std::size_t kMaxListedFailures = 20;

/// Why the launcher's path rule refuses `path`, in words. Whether it refuses is decided
/// by the rule itself; this only names the part that trips it.
std::string path_reason(std::string_view path)
{
    if (path.size() > kMaxManifestPath) {
        return fmt::format("longer than {} bytes ({})", kMaxManifestPath, path.size());
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment =
            path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        // Each segment goes through the rule as a path of its own, so the first one refused is the
        // one the message names. For 'data/.cache/a.bin', 'data' passes and '.cache' stops the
        // loop.
        if (!is_safe_manifest_path(segment)) {
            // 'a//b', a leading slash and a trailing slash all give an empty segment. It has to be
            // caught before the tests below, since front() and back() are undefined on an empty
            // view.
            if (segment.empty()) {
                return "an empty name";
            }
            if (segment.front() == '.') {
                return fmt::format("'{}' starts with a dot", segment);
            }
            if (segment.back() == '.' || segment.back() == ' ') {
                return fmt::format("'{}' ends with a dot or a space", segment);
            }
            for (const char c : segment) {
                // Where char is signed, the bytes of a non-ASCII UTF-8 letter are negative and
                // would pass for control characters without the cast.
                if (static_cast<unsigned char>(c) < 0x20) {
                    return fmt::format("'{}' holds a control character", shown(segment));
                }
                if (std::string_view("<>:\"\\|?*").find(c) != std::string_view::npos) {
                    return fmt::format("'{}' holds '{}', which Windows does not allow in names",
                                       segment, c);
                }
            }
            if (is_short_name(segment)) {
                return fmt::format("'{}' has the shape of an 8.3 short name, which on Windows can "
                                   "name another file",
                                   shown(segment));
            }
            // Reached by elimination: the rule refused the segment and none of the tests above
            // explains it. A new reason in the rule needs its own test above, or it is reported as
            // a device name.
            return fmt::format("'{}' is a reserved device name on Windows", shown(segment));
        }
        if (slash == std::string_view::npos) {
            return "refused by the launcher's path rule";
        }
        start = slash + 1;
    }
}

/// What the launcher would say about one file of this path and size, checked by the
/// launcher's own validation on a one-entry manifest.
std::optional<std::string> entry_problem(const std::string& path, std::uint64_t size)
{
    // Names come from the file system as bytes; the launcher's JSON reader takes UTF-8
    // only, so let that reader decide.
    std::string quoted;
    json::append_string(quoted, path);
    if (!json::read<std::string>(quoted)) {
        return "the name is not valid UTF-8";
    }
    Manifest probe;
    probe.schema = 2;
    // game_exe repeats the entry's path, so the probe's executable is one of its own files.
    // Between calls only path and size vary, and a refusal comes down to one of them.
    probe.game_exe = path;
    probe.files.push_back(FileEntry{path, std::string(64, '0'), size, std::nullopt});
    auto message = validate_manifest(probe);
    if (!message) {
        return std::nullopt;
    }
    // The texts are matched by their first words, which validate_manifest() chooses. If its
    // wording changes, the file is still refused, but with the raw message from the last return.
    if (message->starts_with("unsafe path")) {
        return path_reason(path);
    }
    if (message->starts_with("bad entry")) {
        return fmt::format("{} bytes; the launcher takes files of at most 4294967296 bytes", size);
    }
    return *message;
}

/// The lower-cased folders that hold `paths`.
std::unordered_set<std::string> folders_of(const std::vector<std::string>& paths)
{
    std::unordered_set<std::string> folders;
    for (const std::string& path : paths) {
        const std::string lower = ascii_lower(path);
        for (std::size_t slash = lower.find('/'); slash != std::string::npos;
             slash = lower.find('/', slash + 1)) {
            // Each slash ends one folder, so 'Data/Maps/a.bin' adds 'data' and 'data/maps' but not
            // the file itself. A file at the top level adds nothing.
            folders.insert(lower.substr(0, slash));
        }
    }
    return folders;
}

} // namespace

// Works through a stack of folders still to read, each with its manifest prefix, instead of
// recursing. What cannot be read or released becomes a problem and the walk goes on to the rest.
Walk walk_game_dir(const fs::path& root)
{
    Walk walk;
    std::vector<std::pair<fs::path, std::string>> pending{{root, ""}};
    while (!pending.empty()) {
        auto [folder, prefix] = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        // Both the constructor and increment() report through ec, and either failure ends the
        // loop; the check after it tells an error from a folder read to its end.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::directory_entry& entry = *it;
            const std::string name = platform::utf8_of(entry.path().filename());
            const std::string path = prefix.empty() ? name : prefix + "/" + name;
            // Skipped only at the top level and in exactly this spelling; a folder of the same
            // name deeper down is walked like any other.
            if (prefix.empty() && name == kLauncherFolder) {
                continue;
            }
            // Kept apart from ec, which steers the loop: an entry that cannot be examined becomes
            // a problem while its neighbours are still read.
            std::error_code status_ec;
            const fs::file_status status = entry.symlink_status(status_ec);
            if (status_ec) {
                walk.problems.push_back(fmt::format("{}: {}", path, status_ec.message()));
            } else if (fs::is_directory(status)) {
                pending.emplace_back(entry.path(), path);
            } else if (fs::is_regular_file(status)) {
                std::error_code size_ec;
                const std::uint64_t size = entry.file_size(size_ec);
                if (size_ec) {
                    walk.problems.push_back(fmt::format("{}: {}", path, size_ec.message()));
                } else {
                    walk.files.push_back({path, entry.path(), size});
                }
            } else if (fs::is_symlink(status)) {
                walk.problems.push_back(
                    path + ": a symbolic link; the launcher installs only regular files");
            } else {
                walk.problems.push_back(path + ": not a regular file");
            }
        }
        if (ec) {
            walk.problems.push_back(fmt::format("{}: cannot read the folder: {}",
                                                prefix.empty() ? "." : prefix, ec.message()));
        }
    }
    // Directory order is unspecified; sorting by bytes gives the same list for the same files on
    // every run.
    std::sort(walk.files.begin(), walk.files.end(),
              [](const WalkedFile& a, const WalkedFile& b) { return a.path < b.path; });
    std::sort(walk.problems.begin(), walk.problems.end());
    return walk;
}

std::string shown(std::string_view name)
{
    std::string quoted;
    json::append_string(quoted, name);
    // Validity is decided for the whole name: one bad byte turns every byte from 0x80 up into an
    // escape. The bytes 63 61 66 e9 come out as caf\xe9, while a valid é stays as it is and a tab
    // becomes \x09 in either case.
    const bool utf8 = json::read<std::string>(quoted).has_value();
    std::string out;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || (!utf8 && c >= 0x80)) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += ch;
        }
    }
    return out;
}

std::vector<std::string> release_problems(const Walk& walk, const ReleaseOptions& options,
                                          std::optional<std::uint64_t> launcher_size)
{
    std::vector<std::string> problems = walk.problems;
    std::unordered_set<std::string> seen;
    std::vector<std::string> paths;
    paths.reserve(walk.files.size());
    for (const WalkedFile& file : walk.files) {
        if (auto problem = entry_problem(file.path, file.size)) {
            problems.push_back(shown(file.path) + ": " + *problem);
        }
        seen.insert(ascii_lower(file.path));
        paths.push_back(file.path);
    }
    for (std::string& collision : windows_collisions(paths)) {
        problems.push_back(shown(collision));
    }
    if (walk.files.empty()) {
        problems.push_back(fmt::format("{} holds no files", options.game_dir.string()));
    } else if (walk.files.size() > kMaxManifestFiles) {
        problems.push_back(
            fmt::format("{} files; the launcher takes at most {}", walk.files.size(), kMaxManifestFiles));
    }
    // The comparison ignores ASCII case and takes the whole path from the game folder, so
    // 'Bin/Game.exe' matches 'bin/game.exe' but 'game.exe' does not.
    if (!seen.contains(ascii_lower(options.game_exe))) {
        problems.push_back(
            fmt::format("--game-exe {} is not one of the files", shown(options.game_exe)));
    }
    // A size may be passed only together with options.launcher_file, which the message
    // dereferences. Exactly 4294967296 bytes still passes; one more is refused.
    if (launcher_size && *launcher_size > 4294967296ULL) {
        problems.push_back(
            fmt::format("--launcher {}: {} bytes; the launcher takes at most 4294967296",
                        options.launcher_file->string(), *launcher_size));
    }
    return problems;
}

std::string problem_list(std::string_view heading, const std::vector<std::string>& problems)
{
    std::string out(heading);
    for (std::size_t i = 0; i < problems.size(); ++i) {
        // A single problem over the limit is listed, since the line counting it would take the
        // same room: 21 problems give 21 lines, 22 give 20 lines and 'and 2 more'.
        if (i == kMaxListedFailures && problems.size() > kMaxListedFailures + 1) {
            out += fmt::format("\n  … and {} more", problems.size() - i);
            break;
        }
        out += "\n  " + problems[i];
    }
    return out;
}

// Compares component by component after resolving links and dots, so '/srv/game2' is not inside
// '/srv/game', as a plain text prefix would have it. An inner path that runs out first, such as
// '/srv', lies outside.
bool is_inside(const fs::path& inner, const fs::path& outer)
{
    std::error_code ec;
    const fs::path a = fs::weakly_canonical(inner, ec);
    const fs::path b = fs::weakly_canonical(outer, ec);
    auto ia = a.begin();
    for (auto ib = b.begin(); ib != b.end(); ++ib, ++ia) {
        if (ib->empty()) {
            continue;
        }
        if (ia == a.end() || *ia != *ib) {
            return false;
        }
    }
    return true;
}

// A path changes kind when it is a file on one side and a folder above some file on the other:
// 'data' before and 'data/a.bin' after gives one warning. ASCII case is ignored, and a folder that
// became a file is reported once, however many files it held.
std::vector<std::string> kind_changes(const std::vector<std::string>& before,
                                      const std::vector<std::string>& after)
{
    std::vector<std::string> changes;
    const auto folders_after = folders_of(after);
    for (const std::string& path : before) {
        if (folders_after.contains(ascii_lower(path))) {
            changes.push_back(fmt::format(
                "{} was a file in the published release and is a folder now", shown(path)));
        }
    }
    const auto folders_before = folders_of(before);
    for (const std::string& path : after) {
        if (folders_before.contains(ascii_lower(path))) {
            changes.push_back(fmt::format(
                "{} was a folder in the published release and is a file now", shown(path)));
        }
    }
    return changes;
}

} // namespace orvane::publish
