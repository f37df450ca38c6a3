/*
 * Tests whether a mirror can deliver what its manifests promise, gathering one line of text per
 * problem in a CheckReport. check_mirror decodes the current manifest first and stops if that
 * fails, since the list of objects comes from it. check_release turns a manifest into a list of
 * distinct objects, reads them in parallel through an ObjectVerifier, then has check_deltas look
 * at the patches. A next release goes through the same function and adds its lines to the same
 * list.
 */
#include "check.hpp"

#include "deltas.hpp"
#include "layout.hpp"
#include "objects.hpp"
#include "parallel.hpp"
#include "progress.hpp"
#include "update/manifest.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <mutex>

namespace orvane::publish {
namespace {

struct Target {
    std::string relative;
    ObjectPromise promise;
    /// The first file that needs it, to say what a problem affects.
    std::string used_by;
};

/// Checks every object that `manifest` names, and its patches, adding what is wrong to
/// `problems`; `label` starts each line for a release other than the current one.
void check_release(MirrorReader& mirror, const Manifest& manifest, bool decode_deltas,
                   std::string_view label, std::uint64_t& objects, std::uint64_t& patches,
                   std::vector<std::string>& problems)
{
    // Empty for the current release, so its object lines begin with the path; a label X makes them
    // begin with "X: ".
    const std::string prefix = label.empty() ? std::string() : fmt::format("{}: ", label);
    // The launcher fetches each object once per distinct expectation; a manifest that
    // names one object with two different sizes gets both checked.
    std::map<std::tuple<std::string, std::uint64_t, std::uint64_t>, Target> targets;
    // The first caller wins: try_emplace leaves an existing entry alone, so an object listed under
    // ten paths with the same sizes is read once and reported with the first path. A missing `gz`
    // counts as 0 in the key.
    auto add = [&](const std::string& sha256, std::uint64_t size, std::optional<std::uint64_t> gz,
                   const std::string& used_by) {
        std::string relative = object_path(sha256, gz.has_value());
        targets.try_emplace({relative, size, gz.value_or(0)},
                            Target{relative, {sha256, size, gz}, used_by});
    };
    for (const FileEntry& entry : manifest.files) {
        add(entry.sha256, entry.size, entry.gz, entry.path);
    }
    // The launcher build has its own optional entry outside `files`. It shares the map, so it is
    // not read again when a file already asks for the same object and sizes.
    if (manifest.launcher) {
        add(manifest.launcher->sha256, manifest.launcher->size, manifest.launcher->gz,
            "the launcher build");
    }
    std::vector<Target> list;
    std::uint64_t total_bytes = 0;
    for (auto& [k, target] : targets) {
        // Counts the compressed length where there is one: size 1000 with gz 400 adds 400, without
        // gz it adds 1000.
        total_bytes += target.promise.gz ? *target.promise.gz : target.promise.size;
        list.push_back(std::move(target));
    }
    // Taken before any read, so objects that turn out missing or damaged are counted too.
    objects = list.size();

    std::mutex lock;
    std::vector<std::string> found;
    PhaseCounters counters;
    {
        // The enclosing block ends the bar before check_deltas starts; `counters` is declared
        // outside because both the bar and the workers use it.
        ProgressBar bar("checking objects", "objects", list.size(), total_bytes, counters);
        parallel_for(list.size(), mirror.parallelism(), [&](std::size_t i) {
            const Target& target = list[i];
            ObjectVerifier verifier(target.promise);
            // Each chunk is verified as it arrives and not kept here, so memory use does not grow
            // with `list` through this callback.
            auto read = mirror.object(target.relative, [&](std::span<const std::byte> chunk) {
                counters.done_bytes += chunk.size();
                return verifier.feed(chunk);
            });
            std::optional<std::string> problem;
            if (!read) {
                problem = read.error().text;
            } else {
                // Asked only after a read that succeeded, so a failed read is reported with its
                // own error and not as a mismatch.
                problem = verifier.finish();
            }
            ++counters.done_items;
            if (problem) {
                // Workers share `found`, so appending needs the lock; each works on its own
                // `verifier` and `problem`.
                const std::lock_guard guard(lock);
                found.push_back(
                    fmt::format("{}{} ({}): {}", prefix, target.relative, target.used_by, *problem));
            }
        });
    }
    DeltaCheck deltas = check_deltas(mirror, manifest, decode_deltas);
    patches = deltas.patches;
    // Workers finish in no fixed order; sorting keeps the object lines stable between runs. Patch
    // problems follow in the order check_deltas gave them.
    std::sort(found.begin(), found.end());
    problems.insert(problems.end(), found.begin(), found.end());
    for (std::string& problem : deltas.problems) {
        problems.push_back(prefix + problem);
    }
}

} // namespace

CheckReport check_mirror(MirrorReader& mirror, const PublicKey& key, bool decode_deltas)
{
    CheckReport report;
    auto bytes = mirror.manifest(kManifestName, kMaxEnvelopeSize);
    // Without a readable current manifest there is nothing to compare a next release with, so the
    // report goes back with its counts at 0 and this one problem.
    if (!bytes) {
        report.problems.push_back(fmt::format("{}: {}", kManifestName, bytes.error().text));
        return report;
    }
    auto manifest = decode_manifest(*bytes, key);
    if (!manifest) {
        report.problems.push_back(fmt::format("{}: {}", kManifestName, manifest.error().detail()));
        return report;
    }
    report.serial = manifest->serial;
    report.files = manifest->files.size();
    report.expires = manifest->expires;
    check_release(mirror, *manifest, decode_deltas, {}, report.objects, report.patches,
                  report.problems);

    // The announced next release: launchers fetch it ahead with the same rules.
    auto next_bytes = mirror.manifest(kNextManifestName, kMaxEnvelopeSize);
    if (!next_bytes) {
        // Having no next manifest is normal and leaves `report.next` empty. Any other read error
        // is a problem, since a next release may then exist unchecked.
        if (next_bytes.error().kind != ReadProblem::Kind::missing) {
            report.problems.push_back(
                fmt::format("{}: {}", kNextManifestName, next_bytes.error().text));
        }
        return report;
    }
    auto next = decode_manifest(*next_bytes, key);
    if (!next) {
        report.problems.push_back(fmt::format("{}: {}", kNextManifestName, next.error().detail()));
        return report;
    }
    // Set only once the manifest has decoded. `ahead` refers into `report`, so check_release below
    // writes its counts straight into the result.
    NextReport& ahead = report.next.emplace();
    ahead.serial = next->serial;
    ahead.files = next->files.size();
    ahead.expires = next->expires;
    ahead.available_at = next->available_at;
    // An equal serial is refused too: with the current release at 7, a next one at 7 gets this
    // line and one at 8 does not. Its objects are checked either way.
    if (next->serial <= manifest->serial) {
        report.problems.push_back(fmt::format(
            "{}: its serial {} is not above the current release's {}; launchers ignore it",
            kNextManifestName, next->serial, manifest->serial));
    }
    check_release(mirror, *next, decode_deltas, kNextManifestName, ahead.objects, ahead.patches,
                  report.problems);
    return report;
}

} // namespace orvane::publish
