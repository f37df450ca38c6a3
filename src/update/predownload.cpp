/*
 * Keeps a folder of contents named by hash inside the game folder, fills it for a coming release
 * and hands its files over to an update. predownload_release drives the filling: it compares the
 * release with the saved state, prunes stored names that comparison does not ask for, checks the
 * free space, then runs one transfer per missing content. A transfer's result is renamed to the
 * bare hash only after it has succeeded, and that name is what is_predownloaded looks for.
 * take_predownloaded moves a content out again and hashes it before returning its path.
 */
#include "update/predownload.hpp"

#include "base/http.hpp"
#include "platform/fs.hpp"
#include "update/delta.hpp"
#include "update/disk_space.hpp"
#include "update/mirrors.hpp"
#include "update/placement.hpp"
#include "update/scan.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <unordered_set>

namespace orvane {
namespace {

/// Entries sharing content, in order of first appearance.
/// Whether `name` is one the store keeps for the contents in `wanted`: the content
/// itself, its object's part file, or the part file of a patch to it.
bool wanted_name(std::string_view name, const std::unordered_set<std::string_view>& wanted)
{
    // Lengths are compared before anything is cut out, so each substr stays in range: 64
    // characters for a content, 69 with .part, 72 with .gz.part and 138 for a patch (64 + 1 + 64 +
    // 9).
    constexpr std::size_t kHex = 64;
    if (name.size() == kHex) {
        return wanted.contains(name);
    }
    for (std::string_view suffix : {std::string_view(".part"), std::string_view(".gz.part")}) {
        if (name.size() == kHex + suffix.size() && name.ends_with(suffix)) {
            return wanted.contains(name.substr(0, kHex));
        }
    }
    // "{from}-{to}.zst.part"
    constexpr std::string_view kPatch = ".zst.part";
    if (name.size() == 2 * kHex + 1 + kPatch.size() && name[kHex] == '-' && name.ends_with(kPatch)) {
        // Only the second hash decides: the patch leads to that content, while the one it starts
        // from need not be in the plan.
        return wanted.contains(name.substr(kHex + 1, kHex));
    }
    return false;
}

} // namespace

std::filesystem::path predownload_dir(const std::filesystem::path& game_dir)
{
    return game_dir / kStateDir / "predownload";
}

Result<std::optional<Manifest>> fetch_next_manifest(const http::Client& client,
                                                    std::string_view mirror,
                                                    const std::optional<PublicKey>& key,
                                                    std::chrono::milliseconds limit,
                                                    std::stop_token stop)
{
    http::Options options;
    options.timeout = limit;
    options.max_body = kMaxEnvelope;
    options.stop = std::move(stop);
    auto response = client.get(fmt::format("{}/{}", mirror, kNextManifestName), options);
    if (!response) {
        // A body over the limit is an answer from the mirror, hence a manifest error; other
        // failures of the request count as offline.
        return tl::unexpected(response.error().kind == http::Failure::too_large
                                  ? UpdateError::manifest("too large")
                                  : UpdateError::offline(response.error().text));
    }
    // Has to come before the range check below, which would turn both statuses into errors. The
    // empty optional is a success.
    if (response->head.status == 404 || response->head.status == 410) {
        return std::optional<Manifest>();
    }
    if (response->head.status < 200 || response->head.status > 299) {
        return tl::unexpected(UpdateError::offline(http::status_text(response->head.status)));
    }
    auto manifest = decode_manifest(std::move(response->body), key);
    if (!manifest) {
        return tl::unexpected(std::move(manifest.error()));
    }
    return std::optional<Manifest>(std::move(*manifest));
}

std::optional<std::string> next_release_problem(const Manifest& next, std::uint64_t current_serial,
                                                std::int64_t now)
{
    // An equal serial is refused too: with 7 installed, 7 is a problem and 8 is not.
    if (next.serial <= current_serial) {
        return fmt::format("its serial {} is not above the installed release's {}", next.serial,
                           current_serial);
    }
    if (has_expired(next, now)) {
        return "it has expired";
    }
    return std::nullopt;
}

std::vector<FileEntry> predownload_plan(const Manifest& next, const LocalState& state)
{
    std::vector<FileEntry> plan;
    for (const FileEntry& entry : next.files) {
        const auto known = state.files.find(entry.path);
        // An entry is left out only when hash and size both match the state at the same path, so a
        // file that merely moved is listed. Two paths with one content are both listed;
        // predownload_release groups them later.
        if (known == state.files.end() || known->second.sha256 != entry.sha256 ||
            known->second.size != entry.size) {
            plan.push_back(entry);
        }
    }
    return plan;
}

bool is_predownloaded(const std::filesystem::path& store, const FileEntry& entry)
{
    // A lookup that fails, or a folder bearing the hash as its name, counts as not stored.
    auto kind = platform::entry_kind(store / entry.sha256);
    return kind && *kind == platform::EntryKind::file;
}

void prune_predownloads(const std::filesystem::path& store, const std::vector<FileEntry>& plan)
{
    // When the folder cannot be listed, nothing is removed.
    auto names = platform::list_folder(store);
    if (!names) {
        return;
    }
    // The set holds views into the hashes of `plan`, which therefore must stay unchanged until the
    // loop below is done.
    std::unordered_set<std::string_view> wanted;
    wanted.reserve(plan.size());
    for (const FileEntry& entry : plan) {
        wanted.insert(entry.sha256);
    }
    for (const platform::FolderEntry& found : *names) {
        const std::string name = platform::utf8_of(found.name);
        // A folder goes even if its name is wanted, since a file has to take that name. Failed
        // removals are ignored and the entry simply stays.
        if (found.kind == platform::EntryKind::file && wanted_name(name, wanted)) {
            continue;
        }
        const std::filesystem::path path = store / found.name;
        if (found.kind == platform::EntryKind::folder) {
            (void)platform::remove_tree(path);
        } else {
            (void)platform::remove_file(path);
        }
    }
}

std::optional<std::filesystem::path> take_predownloaded(const std::filesystem::path& store,
                                                        const std::filesystem::path& staging,
                                                        const FileEntry& entry)
{
    if (!is_predownloaded(store, entry)) {
        return std::nullopt;
    }
    const std::filesystem::path taken = staging / (entry.sha256 + ".pre");
    // The move takes the content out of the store whatever the check below finds, so a second call
    // for the same hash returns nothing. If the move fails, no path is returned.
    if (!platform::rename_replace(store / entry.sha256, taken)) {
        return std::nullopt;
    }
    // Checked again where it is used: the store may have been changed since it was
    // filled, and the file now lies where nothing else writes.
    auto file = platform::File::open(taken, platform::File::Mode::read, platform::File::Links::refuse);
    bool sound = false;
    if (file) {
        auto size = file->size();
        // Comparing the size first saves hashing a file that cannot match.
        if (size && *size == entry.size) {
            auto hash = hash_file(*file);
            sound = hash && *hash == entry.sha256;
        }
        (void)file->close();
    }
    // Also reached when the file could not be opened or read; the handle, if there was one, is
    // closed by now.
    if (!sound) {
        (void)platform::remove_file(taken);
        return std::nullopt;
    }
    return taken;
}

Result<void> predownload_release(
    const http::Client& client, const std::vector<std::string>& mirrors,
    const std::filesystem::path& game_dir, const Manifest& next, ProgressState& progress,
    const DownloadOptions& options,
    const std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>& free_space,
    std::stop_token stop)
{
    const LocalState state = load_state(game_dir);
    const std::vector<FileEntry> plan = predownload_plan(next, state);
    const std::filesystem::path store = predownload_dir(game_dir);
    // Transfers write into the store by name: it must be the launcher's own folder.
    if (auto made = make_state_dir(game_dir); !made) {
        return tl::unexpected(std::move(made.error()));
    }
    // Later code takes mirrors.front(), which needs at least one element.
    if (mirrors.empty()) {
        return tl::unexpected(UpdateError::offline("no update mirror is configured"));
    }
    if (auto made = platform::create_real_dir(store); !made) {
        return io_failure_at(made.error(), store.string());
    }
    // Runs before the free space is read, so that what it deletes already counts as free.
    prune_predownloads(store, plan);

    const auto groups = group_by_content(plan);
    // Holds indices into `groups`. Further down, k counts positions in this list and missing[k]
    // leads back to the group.
    std::vector<std::size_t> missing;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (!is_predownloaded(store, *groups[g].front())) {
            missing.push_back(g);
        }
    }
    // Files are counted by distinct content, not by path: five paths sharing two contents give a
    // total of 2.
    progress.total_files = groups.size();
    progress.done_files = groups.size() - missing.size();
    progress.done_bytes = 0;
    progress.total_bytes = 0;
    set_phase(progress, phase::downloading);
    if (missing.empty()) {
        return {};
    }

    // The store grows by the contents still missing, and the transfers in flight hold
    // their part files beside them.
    std::uint64_t needed = 0;
    std::vector<std::uint64_t> lengths;
    for (std::size_t g : missing) {
        needed += groups[g].front()->size;
        lengths.push_back(transfer_length(*groups[g].front()));
    }
    // At least one and at most as many as there are contents to fetch. The list is not empty here,
    // because an empty one has returned above.
    const std::size_t in_flight = std::min(std::max<std::size_t>(options.parallel, 1), lengths.size());
    // Moves the largest transfers to the front, the worst set that can be in flight together. With
    // sizes 100, 60 and 10, transfer lengths 40, 50 and 10 and two at a time, the need is 170 + 50
    // + 40 = 260.
    std::partial_sort(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>(in_flight),
                      lengths.end(), std::greater<>());
    for (std::size_t i = 0; i < in_flight; ++i) {
        needed += lengths[i];
    }
    const auto free = free_space ? free_space(game_dir) : free_space_for(game_dir);
    if (auto room = check_free_space(needed, free); !room) {
        return tl::unexpected(std::move(room.error()));
    }

    DeltaIndex deltas;
    if (may_patch(plan, state)) {
        deltas = fetch_delta_index(client, mirrors.front(), next.serial, options, stop);
    }
    // Runs parallel to `missing`; an empty offer means the whole object is fetched.
    std::vector<std::optional<PatchOffer>> offers(missing.size());
    std::uint64_t total_bytes = 0;
    for (std::size_t k = 0; k < missing.size(); ++k) {
        const auto& group = groups[missing[k]];
        offers[k] = patch_offer(group, state, deltas, game_dir);
        // The byte total follows what is planned for each content: the patch's size where one is
        // offered, the object's transfer length otherwise. It is published once, after the loop.
        total_bytes += offers[k] ? offers[k]->size : transfer_length(*group.front());
    }
    progress.total_bytes = total_bytes;

    // Captures locals by reference, so the jobs must not outlive this call. Each k stands for a
    // different content, so two jobs do not rename onto the same name.
    const auto fetch_one = [&](std::size_t k, const std::stop_token& halt) -> Result<void> {
        const FileEntry& entry = *groups[missing[k]].front();
        progress.set_file(entry.path);
        auto ok = fetch_content(client, mirrors, store, entry, offers[k] ? &*offers[k] : nullptr,
                                progress, options, halt);
        if (!ok) {
            return tl::unexpected(std::move(ok.error()));
        }
        const std::filesystem::path content = store / entry.sha256;
        // The last step of a transfer: until it succeeds, is_predownloaded does not see this
        // result. If it fails, the fetched file is deleted.
        if (auto kept = platform::rename_replace(*ok, content); !kept) {
            (void)platform::remove_file(*ok);
            return io_failure_at(kept.error(), content.string());
        }
        // Counts on from the contents already stored: with 5 in all and 2 stored, three jobs bring
        // it from 2 to 5.
        progress.done_files.fetch_add(1);
        return {};
    };
    return run_jobs(missing.size(), options.parallel, std::move(stop), fetch_one);
}

} // namespace orvane
