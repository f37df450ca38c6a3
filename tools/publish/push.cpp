// The push algorithm: a release of the mirror folder sent to its destinations in the one
// order that is always safe, its manifest last.
#include "push.hpp"

#include "deltas.hpp"
#include "deltas_internal.hpp"
#include "layout.hpp"
#include "mirror_write.hpp"
#include "platform/fs.hpp"
#include "progress.hpp"
#include "push_check.hpp"
#include "upload.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <set>

namespace orvane::publish {
namespace {

namespace fs = std::filesystem;

/// One push: each step reads what the steps before it found and leaves what the ones
/// after it need.
class Push {
public:
    explicit Push(const PushOptions& options) : m_options(options), m_uploader(options, m_counters)
    {
    }

    Outcome<void> lock_folder();
    Outcome<void> read_release();
    Outcome<void> read_next_release();
    Outcome<void> read_indexes();
    Outcome<void> read_history();
    Outcome<void> connect();
    Outcome<void> plan_uploads();
    Outcome<void> check_content();
    Outcome<void> upload_content();
    Outcome<void> confirm_listed();
    Outcome<void> verify_remote();
    Outcome<void> upload_indexes();
    Outcome<void> upload_manifest();
    Outcome<void> update_next_announcement();
    [[nodiscard]] PushSummary summary() { return std::move(m_summary); }

private:
    [[nodiscard]] Outcome<std::map<std::string, std::uint64_t>> listed(std::size_t d) const;
    [[nodiscard]] bool own_index(const std::string& relative) const;
    [[nodiscard]] Outcome<void> send(const std::vector<Job>& jobs, std::string_view unsent);
    [[nodiscard]] Outcome<void> upload_everywhere(const LocalFile& file);

    const PushOptions& m_options;
    PhaseCounters m_counters;
    const Uploader m_uploader;
    /// Held to the end: no release or resign changes the folder while it goes up.
    std::optional<os::FileLock> m_lock;
    /// The bytes of the manifests (verified) and of the releases' patch indexes as read
    /// at the start, by their path below the mirror folder: what goes up, whatever the
    /// files hold by then.
    std::map<std::string, std::string> m_verified;
    Expected m_expected;
    fs::path m_manifest_path;
    Manifest m_manifest;
    /// Every file the current and the next release need, once.
    std::vector<LocalFile> m_files;
    fs::path m_next_path;
    bool m_has_next = false;
    std::string m_current_index;
    std::optional<std::string> m_next_index;
    std::vector<OpenDestination> m_destinations;
    /// The objects and patches that destinations lack, and the releases' own indexes.
    std::vector<Job> m_content;
    std::vector<Job> m_indexes;
    PushSummary m_summary;
};

/// The folder's lock, for the whole push; a folder without a release is refused first,
/// and left as it was.
Outcome<void> Push::lock_folder()
{
    m_manifest_path = m_options.mirror_dir / std::string(kManifestName);
    if (auto info = platform::file_info(m_manifest_path); !info) {
        return fail(fmt::format("{} holds no release ({}): run release first",
                                m_options.mirror_dir.string(),
                                describe("read", m_manifest_path, info.error())));
    }
    auto lock = lock_mirror(m_options.mirror_dir, "push");
    if (!lock) {
        return tl::unexpected(std::move(lock.error()));
    }
    m_lock.emplace(std::move(*lock));
    return {};
}

Outcome<void> Push::read_release()
{
    auto envelope = platform::read_file(m_manifest_path);
    if (!envelope) {
        return fail(fmt::format("{} holds no release ({}): run release first",
                                m_options.mirror_dir.string(),
                                describe("read", m_manifest_path, envelope.error())));
    }
    auto release = release_of(m_manifest_path, *envelope, m_options, m_expected);
    if (!release) {
        return tl::unexpected(std::move(release.error()));
    }
    m_verified[std::string(kManifestName)] = std::move(*envelope);
    m_manifest = std::move(release->first);
    m_files = std::move(release->second);
    m_current_index = delta_index_path(m_manifest.serial);
    return {};
}

/// The announced next release goes up with it, its objects before any manifest.
Outcome<void> Push::read_next_release()
{
    m_next_path = m_options.mirror_dir / std::string(kNextManifestName);
    auto bytes = platform::read_file(m_next_path);
    if (!bytes) {
        if (!platform::is_missing(bytes.error().number)) {
            return fail(describe("read", m_next_path, bytes.error()) + "; nothing was uploaded");
        }
        return {};
    }
    auto next = release_of(m_next_path, *bytes, m_options, m_expected);
    if (!next) {
        return tl::unexpected(std::move(next.error()));
    }
    std::set<std::string> have;
    for (const LocalFile& file : m_files) {
        have.insert(file.relative);
    }
    for (LocalFile& file : next->second) {
        if (have.insert(file.relative).second) {
            m_files.push_back(std::move(file));
        }
    }
    m_next_index = delta_index_path(next->first.serial);
    m_verified[std::string(kNextManifestName)] = std::move(*bytes);
    m_has_next = true;
    return {};
}

/// The releases' own patch indexes, read once here and sent from these bytes.
Outcome<void> Push::read_indexes()
{
    for (LocalFile& file : m_files) {
        if (!own_index(file.relative)) {
            continue;
        }
        auto bytes = platform::read_file(file.path);
        if (!bytes) {
            return fail(describe("read", file.path, bytes.error()) + "; nothing was uploaded");
        }
        std::string& held = m_verified[file.relative] = std::move(*bytes);
        file.bytes = &held;
        file.size = held.size();
    }
    return {};
}

/// The contents of the releases this folder keeps, which older patches lead between.
/// A patch whose contents no verified manifest names serves no release that players can
/// reach from here (a withdrawn next release made it): it cannot be checked, and stays.
Outcome<void> Push::read_history()
{
    std::error_code ec;
    for (fs::directory_iterator it(history_dir(m_options.mirror_dir), ec), end; !ec && it != end;
         it.increment(ec)) {
        auto bytes = platform::read_file(it->path());
        if (!bytes) {
            continue;
        }
        if (auto kept = decode_manifest(*bytes, m_options.key)) {
            for (const FileEntry& entry : kept->files) {
                m_expected.content_sizes.emplace(entry.sha256, entry.size);
            }
        }
    }
    std::erase_if(m_files, [&](const LocalFile& file) {
        const auto contents = patch_contents(file.relative);
        if (contents && (!m_expected.content_sizes.contains(contents->first) ||
                         !m_expected.content_sizes.contains(contents->second))) {
            m_summary.left_out.push_back(file.relative);
            return true;
        }
        return false;
    });
    return {};
}

Outcome<void> Push::connect()
{
    auto destinations = open_destinations(m_options.destinations, m_options.retry);
    if (!destinations) {
        return tl::unexpected(std::move(destinations.error()));
    }
    m_destinations = std::move(*destinations);
    m_summary.serial = m_manifest.serial;
    m_summary.needed = m_files.size() + 1;
    for (const OpenDestination& d : m_destinations) {
        m_summary.urls.push_back(d.client->base_url());
    }
    return {};
}

/// What each destination already holds, from a few listings rather than a HEAD per file.
Outcome<std::map<std::string, std::uint64_t>> Push::listed(std::size_t d) const
{
    std::map<std::string, std::uint64_t> present;
    for (const char* folder : {"objects/", "deltas/"}) {
        auto list = m_destinations[d].client->list(folder);
        if (!list) {
            return fail(list.error().text);
        }
        for (s3::Listed& item : *list) {
            present.emplace(std::move(item.key), item.size);
        }
    }
    return present;
}

/// The releases' own indexes are always sent (a release may publish them again); an
/// older release's index is sent like any other file, when it is missing.
bool Push::own_index(const std::string& relative) const
{
    return relative == m_current_index || (m_next_index && relative == *m_next_index);
}

/// The files each destination lacks, and the indexes that go up after them.
Outcome<void> Push::plan_uploads()
{
    for (std::size_t d = 0; d < m_destinations.size(); ++d) {
        auto present = listed(d);
        if (!present) {
            return tl::unexpected(std::move(present.error()));
        }
        for (const LocalFile& file : m_files) {
            if (own_index(file.relative)) {
                m_indexes.push_back({d, &file});
                continue;
            }
            auto it = present->find(file.relative);
            if (it != present->end() && it->second == file.size) {
                ++m_summary.present;
                continue;
            }
            m_content.push_back({d, &file});
        }
    }
    // The largest first, so that one big file does not start last and finish alone.
    std::stable_sort(m_content.begin(), m_content.end(),
                     [](const Job& a, const Job& b) { return a.file->size > b.file->size; });
    return {};
}

/// Every compressed object and patch about to go up, checked against the signed
/// manifests before the first upload; a file a destination holds already stays there.
Outcome<void> Push::check_content()
{
    std::set<const LocalFile*> going;
    for (const Job& job : m_content) {
        going.insert(job.file);
    }
    std::vector<LocalFile*> files;
    for (LocalFile& file : m_files) {
        if (going.contains(&file)) {
            files.push_back(&file);
        }
    }
    return check_outgoing(m_options.mirror_dir, staging_dir(m_options.mirror_dir), files,
                          m_expected);
}

/// Runs the jobs and counts them as uploaded; a failure says `unsent` after its error.
Outcome<void> Push::send(const std::vector<Job>& jobs, std::string_view unsent)
{
    if (auto done = run_jobs(jobs, m_destinations, m_uploader, m_options.parallel, m_counters);
        !done) {
        return fail(done.error().message + std::string(unsent));
    }
    m_summary.uploaded += jobs.size();
    m_summary.uploaded_bytes += bytes_of(jobs);
    return {};
}

Outcome<void> Push::upload_content()
{
    ProgressBar bar("uploading", "files", m_content.size(), bytes_of(m_content), m_counters);
    return send(m_content, "\nmanifest.json was not uploaded: every destination "
                           "still serves its previous release");
}

/// Confirmed by what the store lists, not by what it answered: every needed file, at
/// its length, on every destination.
Outcome<void> Push::confirm_listed()
{
    for (std::size_t d = 0; d < m_destinations.size(); ++d) {
        auto present = listed(d);
        if (!present) {
            return tl::unexpected(std::move(present.error()));
        }
        for (const LocalFile& file : m_files) {
            if (own_index(file.relative)) {
                continue;
            }
            auto it = present->find(file.relative);
            if (it == present->end() || it->second != file.size) {
                return fail(fmt::format(
                    "{}: {} is {} after its upload; manifest.json was not uploaded",
                    m_destinations[d].text, file.relative,
                    it == present->end() ? std::string("not listed")
                                         : fmt::format("{} bytes, not {}", it->second, file.size)));
            }
        }
    }
    return {};
}

/// With --verify-remote, every needed file read back from every destination.
Outcome<void> Push::verify_remote()
{
    if (!m_options.verify_remote) {
        return {};
    }
    std::vector<Job> all;
    for (std::size_t d = 0; d < m_destinations.size(); ++d) {
        for (const LocalFile& file : m_files) {
            if (!own_index(file.relative)) {
                all.push_back({d, &file});
            }
        }
    }
    auto damaged = read_back(all, m_destinations, m_options.parallel);
    if (!damaged.empty()) {
        // A file the store holds with the right length and the wrong bytes is sent
        // again, once, and read back again.
        std::vector<Job> again;
        for (const auto& [job, problem] : damaged) {
            again.push_back(job);
            m_summary.repaired.push_back(fmt::format("{}: {}: {}; sent again",
                                                     m_destinations[job.destination].text,
                                                     job.file->relative, problem));
        }
        std::sort(m_summary.repaired.begin(), m_summary.repaired.end());
        if (auto sent = send(again, "\nmanifest.json was not uploaded"); !sent) {
            return sent;
        }
        damaged = read_back(again, m_destinations, m_options.parallel);
    }
    if (!damaged.empty()) {
        std::vector<std::string> problems;
        for (const auto& [job, problem] : damaged) {
            problems.push_back(fmt::format("{}: {}: {}", m_destinations[job.destination].text,
                                           job.file->relative, problem));
        }
        std::sort(problems.begin(), problems.end());
        std::string message = "files stay damaged after being sent again; manifest.json was "
                              "not uploaded:";
        for (const std::string& p : problems) {
            message += "\n  " + p;
        }
        return fail(message);
    }
    m_summary.verified = all.size();
    return {};
}

Outcome<void> Push::upload_indexes()
{
    return send(m_indexes, "\nmanifest.json was not uploaded");
}

/// One file on every destination.
Outcome<void> Push::upload_everywhere(const LocalFile& file)
{
    std::vector<Job> jobs;
    for (std::size_t d = 0; d < m_destinations.size(); ++d) {
        jobs.push_back({d, &file});
    }
    return send(jobs, "");
}

/// Last of all, the manifest, as verified at the start.
Outcome<void> Push::upload_manifest()
{
    const std::string& envelope = m_verified.at(std::string(kManifestName));
    const LocalFile manifest_file{
        std::string(kManifestName), m_manifest_path, envelope.size(), {}, &envelope};
    return upload_everywhere(manifest_file);
}

/// Then the next release's announcement; one that is no longer announced here (made
/// current, or withdrawn) goes only now that manifest.json is in place.
Outcome<void> Push::update_next_announcement()
{
    if (m_has_next) {
        const std::string& envelope = m_verified.at(std::string(kNextManifestName));
        const LocalFile next_file{
            std::string(kNextManifestName), m_next_path, envelope.size(), {}, &envelope};
        return upload_everywhere(next_file);
    }
    // One listing tells whether there is anything to delete.
    for (const OpenDestination& destination : m_destinations) {
        auto listed = destination.client->list(kNextManifestName);
        if (!listed) {
            return fail(fmt::format("{}: {}", destination.text, listed.error().text));
        }
        const bool announced = std::any_of(listed->begin(), listed->end(), [](const s3::Listed& item) {
            return item.key == kNextManifestName;
        });
        if (!announced) {
            continue;
        }
        if (auto removed = destination.client->remove(kNextManifestName); !removed) {
            return fail(fmt::format("{}: {}", destination.text, removed.error().text));
        }
    }
    return {};
}

} // namespace

Outcome<std::vector<OpenDestination>> open_destinations(const std::vector<PushDestination>& given,
                                                        const s3::RetryPolicy& retry)
{
    std::vector<OpenDestination> open;
    for (const PushDestination& destination : given) {
        auto location = s3::parse_location(destination.text);
        if (!location) {
            return fail(location.error());
        }
        auto access = s3::resolve_access(*location, destination.access, s3::process_environment());
        if (!access) {
            return fail(fmt::format("{}: {}", destination.text, access.error()));
        }
        auto client = s3::Client::create(*location, std::move(*access), retry);
        if (!client) {
            return fail(client.error());
        }
        open.push_back({destination.text, std::move(*client)});
    }
    for (const OpenDestination& destination : open) {
        if (auto probe = destination.client->probe(); !probe) {
            return fail(fmt::format("{}: {}", destination.text, probe.error().text));
        }
    }
    return open;
}

Outcome<PushSummary> push(const PushOptions& options)
{
    Push run(options);
    return run_steps(run, {&Push::lock_folder,
                           &Push::read_release,
                           &Push::read_next_release,
                           &Push::read_indexes,
                           &Push::read_history,
                           &Push::connect,
                           &Push::plan_uploads,
                           &Push::check_content,
                           &Push::upload_content,
                           &Push::confirm_listed,
                           &Push::verify_remote,
                           &Push::upload_indexes,
                           &Push::upload_manifest,
                           &Push::update_next_announcement});
}

} // namespace orvane::publish
