#include "update/download.hpp"

#include "platform/fs.hpp"
#include "update/delta.hpp"
#include "update/manifest_rules.hpp"
#include "update/predownload.hpp"

#include <atomic>
#include <optional>
#include <thread>
#include <unordered_map>

namespace orvane {
namespace {

/// Flushes the files placed since the last checkpoint to the device, all at once.
Result<void> flush_placed(const std::vector<std::pair<std::string, std::filesystem::path>>& placed)
{
    if (placed.empty()) {
        return {};
    }
    std::vector<std::filesystem::path> files;
    files.reserve(placed.size());
    for (const auto& [path, file] : placed) {
        files.push_back(file);
    }
    return lift(platform::flush_files(files));
}

} // namespace

std::vector<std::vector<const FileEntry*>> group_by_content(const std::vector<FileEntry>& entries)
{
    std::vector<std::vector<const FileEntry*>> groups;
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(entries.size());
    for (const FileEntry& entry : entries) {
        const auto [it, added] = index.emplace(entry.sha256, groups.size());
        if (added) {
            groups.emplace_back();
        }
        groups[it->second].push_back(&entry);
    }
    return groups;
}

Result<std::filesystem::path> fetch_content(const http::Client& client,
                                            const std::vector<std::string>& mirrors,
                                            const std::filesystem::path& staging,
                                            const FileEntry& entry, const PatchOffer* offer,
                                            ProgressState& progress, const DownloadOptions& options,
                                            const std::stop_token& stop)
{
    if (offer != nullptr) {
        std::uint64_t counted = 0;
        auto patched = download_patch(client, mirrors, staging, entry, *offer, progress, counted,
                                      options, stop);
        if (patched) {
            return patched;
        }
        // The patch failed somewhere; the object comes whole, with its own retries, and
        // the bar makes room for it.
        progress.done_bytes.fetch_sub(counted);
        progress.total_bytes.fetch_add(transfer_length(entry) - offer->size);
    }
    return download_object(client, mirrors, staging, entry, progress, options, stop);
}

Result<void> run_jobs(std::size_t count, std::size_t parallel, std::stop_token cancel,
                      const std::function<Result<void>(std::size_t, const std::stop_token&)>& job)
{
    std::mutex error_mutex;
    std::optional<UpdateError> first_error;
    std::stop_source stop;
    const std::stop_callback on_cancel(cancel, [&stop] { stop.request_stop(); });
    std::atomic<std::size_t> next{0};
    const auto fail = [&](UpdateError error) {
        std::lock_guard lock(error_mutex);
        if (!first_error) {
            first_error = std::move(error);
            stop.request_stop();
        }
    };
    const auto worker = [&] {
        const std::stop_token token = stop.get_token();
        while (!token.stop_requested()) {
            const std::size_t k = next.fetch_add(1);
            if (k >= count) {
                return;
            }
            try {
                if (auto done = job(k, token); !done) {
                    fail(std::move(done.error()));
                }
            } catch (const std::exception& e) {
                fail(UpdateError::invalid(e.what()));
            }
        }
    };
    {
        std::vector<std::jthread> threads;
        const std::size_t n = std::min(std::max<std::size_t>(parallel, 1), count);
        threads.reserve(n);
        try {
            for (std::size_t t = 0; t < n; ++t) {
                threads.emplace_back(worker);
            }
        } catch (const std::system_error& e) {
            fail(UpdateError::invalid(std::string("cannot start a download job: ") + e.what()));
        }
    } // every thread has ended here
    if (!first_error && cancel.stop_requested()) {
        first_error = UpdateError::network("cancelled");
    }
    if (first_error) {
        return tl::unexpected(std::move(*first_error));
    }
    return {};
}

namespace {

/// The download phase of one run: its plan (each content once, by patch, from the
/// store or whole) and its steps, in the order `run` takes them.
class DownloadPhase {
public:
    DownloadPhase(const std::filesystem::path& game_dir, const std::vector<FileEntry>& fetch,
                  const std::vector<std::string>& mirrors, const http::Client& client,
                  ProgressState& progress, LocalState& state, const DownloadOptions& options,
                  const Leftovers* leftovers, std::string_view game_exe)
        : m_game_dir(game_dir), m_fetch(fetch), m_mirrors(mirrors), m_client(client),
          m_progress(progress), m_state(state), m_options(options),
          m_placement{game_dir, leftovers, std::string(game_exe)},
          // Part files are written into the staging folder by name: it must be the
          // launcher's own folder, not a link planted to send those writes elsewhere.
          m_staging(staging_dir(game_dir)), m_last_checkpoint(std::chrono::steady_clock::now())
    {
    }

    Result<void> run(std::stop_token cancel)
    {
        set_phase(m_progress, phase::downloading);
        if (auto made = make_staging(); !made) {
            (void)save_state(m_state, m_game_dir);
            return made;
        }
        plan();
        auto ran = run_jobs(m_groups.size(), m_options.parallel, std::move(cancel),
                            [this](std::size_t g, const std::stop_token& stop) {
                                return receive_group(g, stop);
                            });
        return finish(std::move(ran));
    }

private:
    Result<void> make_staging()
    {
        if (auto created = make_state_dir(m_game_dir); !created) {
            return tl::unexpected(std::move(created.error()));
        }
        if (auto created = platform::create_real_dir(m_staging); !created) {
            return io_failure_at(created.error(), m_staging.string());
        }
        return {};
    }

    /// Groups the files by content, finds which contents a patch or the store offers,
    /// and sets the totals the progress bar counts against.
    void plan()
    {
        m_progress.total_files = m_fetch.size();
        m_progress.done_files = 0;
        m_progress.done_bytes = 0;

        m_groups = group_by_content(m_fetch);
        // A group with a patch on offer counts the patch's length; should it fall back
        // to the object, the difference is added then.
        m_offers.resize(m_groups.size());
        if (m_options.deltas != nullptr) {
            for (std::size_t g = 0; g < m_groups.size(); ++g) {
                m_offers[g] = patch_offer(m_groups[g], m_state, *m_options.deltas, m_game_dir);
            }
        }
        // Contents fetched ahead of the release's day transfer nothing, unless they turn
        // out damaged when taken.
        m_stored.assign(m_groups.size(), 0);
        if (!m_options.predownloaded.empty()) {
            for (std::size_t g = 0; g < m_groups.size(); ++g) {
                m_stored[g] = is_predownloaded(m_options.predownloaded, *m_groups[g].front()) ? 1 : 0;
            }
        }
        std::uint64_t total_bytes = 0;
        for (std::size_t g = 0; g < m_groups.size(); ++g) {
            total_bytes += m_stored[g] != 0 ? 0 : transfer_of(g);
        }
        m_progress.total_bytes = total_bytes;
    }

    [[nodiscard]] std::uint64_t transfer_of(std::size_t g) const
    {
        return m_offers[g] ? m_offers[g]->size : transfer_length(*m_groups[g].front());
    }

    /// One job: the group's content as a verified file, then put at each of its paths.
    Result<void> receive_group(std::size_t g, const std::stop_token& stop)
    {
        const std::vector<const FileEntry*>& group = m_groups[g];
        m_progress.set_file(group.front()->path);
        auto content = receive_content(g, stop);
        if (!content) {
            return tl::unexpected(std::move(content.error()));
        }
        for (std::size_t n = 0; n < group.size(); ++n) {
            if (auto placed = place(*group[n], *content, n, n + 1 == group.size()); !placed) {
                return placed;
            }
        }
        return {};
    }

    /// From the pre-download store when it holds the content intact, otherwise from
    /// the mirrors (by patch first when one is on offer).
    Result<std::filesystem::path> receive_content(std::size_t g, const std::stop_token& stop)
    {
        const FileEntry& first = *m_groups[g].front();
        if (m_stored[g] != 0) {
            if (auto taken = take_predownloaded(m_options.predownloaded, m_staging, first)) {
                return std::move(*taken);
            }
            m_progress.total_bytes.fetch_add(transfer_of(g));
        }
        return fetch_content(m_client, m_mirrors, m_staging, first,
                             m_offers[g] ? &*m_offers[g] : nullptr, m_progress, m_options, stop);
    }

    /// Puts the content at `entry`'s path (the `n`th of its group; the last may take the
    /// file itself) and records it in the state.
    Result<void> place(const FileEntry& entry, const std::filesystem::path& content,
                       std::size_t n, bool last)
    {
        const auto destination = safe_join(m_game_dir, entry.path);
        if (!destination) {
            return tl::unexpected(UpdateError::manifest(entry.path));
        }
        Result<Known> known = tl::unexpected(UpdateError::invalid("placement did not run"));
        try {
            known = place_file(content, *destination, entry, n, last, m_options.rename, &m_placement);
        } catch (const std::exception& e) {
            return tl::unexpected(UpdateError::invalid(e.what()));
        }
        if (!known) {
            return tl::unexpected(std::move(known.error()));
        }
        {
            std::lock_guard state_lock(m_state_mutex);
            m_state.files[entry.path] = std::move(*known);
            m_unflushed.emplace_back(entry.path, *destination);
        }
        m_progress.done_files.fetch_add(1);
        return checkpoint();
    }

    /// A state that says a file is installed is saved only after that file has reached
    /// the device. Rather than wait for each file as it is placed, the files placed
    /// since the last save are flushed together just before the next one, outside the
    /// state's lock so that the other jobs go on placing meanwhile.
    Result<void> checkpoint()
    {
        const std::unique_lock checkpoint_lock(m_checkpoint_mutex, std::try_to_lock);
        const auto now = std::chrono::steady_clock::now();
        if (!checkpoint_lock.owns_lock() || now - m_last_checkpoint <= m_options.checkpoint_every) {
            return {};
        }
        m_last_checkpoint = now;
        std::vector<std::pair<std::string, std::filesystem::path>> placed;
        LocalState snapshot;
        {
            std::lock_guard state_lock(m_state_mutex);
            placed.swap(m_unflushed);
            snapshot = m_state;
        }
        if (auto flushed = flush_placed(placed); !flushed) {
            // Back to the list: the phase's end leaves them out of the saved state.
            std::lock_guard state_lock(m_state_mutex);
            m_unflushed.insert(m_unflushed.end(), placed.begin(), placed.end());
            return flushed;
        }
        (void)save_state(snapshot, m_game_dir);
        return {};
    }

    /// Whoever saves the state next (this phase on failure, the run on success) records
    /// the files placed since the last checkpoint: they reach the device first. Files
    /// that cannot be flushed are left out of the state, so that the next scan checks
    /// them again.
    Result<void> finish(Result<void> ran)
    {
        if (auto flushed = flush_placed(m_unflushed); !flushed) {
            for (const auto& [path, file] : m_unflushed) {
                m_state.files.erase(path);
            }
            if (ran) {
                ran = std::move(flushed);
            }
        }
        if (!ran) {
            (void)save_state(m_state, m_game_dir);
            return ran;
        }
        (void)platform::remove_tree(m_staging);
        return {};
    }

    const std::filesystem::path& m_game_dir;
    const std::vector<FileEntry>& m_fetch;
    const std::vector<std::string>& m_mirrors;
    const http::Client& m_client;
    ProgressState& m_progress;
    LocalState& m_state;
    const DownloadOptions& m_options;
    const PlacementContext m_placement;
    const std::filesystem::path m_staging;

    std::vector<std::vector<const FileEntry*>> m_groups;
    std::vector<std::optional<PatchOffer>> m_offers;
    std::vector<char> m_stored;

    std::mutex m_state_mutex;
    /// Files placed since the last flush, (manifest path, file) pairs; under m_state_mutex.
    std::vector<std::pair<std::string, std::filesystem::path>> m_unflushed;
    std::mutex m_checkpoint_mutex;
    std::chrono::steady_clock::time_point m_last_checkpoint;
};

} // namespace

Result<void> download_pool(const std::filesystem::path& game_dir,
                           const std::vector<FileEntry>& fetch,
                           const std::vector<std::string>& mirrors, const http::Client& client,
                           ProgressState& progress, LocalState& state,
                           const DownloadOptions& options, std::stop_token cancel,
                           const Leftovers* leftovers, std::string_view game_exe)
{
    DownloadPhase phase(game_dir, fetch, mirrors, client, progress, state, options, leftovers,
                        game_exe);
    return phase.run(std::move(cancel));
}

} // namespace orvane
