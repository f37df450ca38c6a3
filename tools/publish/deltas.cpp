// Patches between releases: where they and their indexes live, the publisher's history
// of published manifests they are made from, and what making and checking them share.
#include "deltas.hpp"

#include "base/crypto.hpp"
#include "base/gzip.hpp"
#include "base/zstd_patch.hpp"
#include "deltas_internal.hpp"
#include "layout.hpp"
#include "platform/fs.hpp"
#include "update/delta.hpp"

#include <fmt/format.h>

namespace orvane::publish {
namespace {

// The digest comes back as hex text, because the callers compare it as a string with the hash in a
// manifest entry.
std::string sha256_of(std::span<const std::byte> bytes)
{
    crypto::Sha256 digest;
    digest.update(bytes.data(), bytes.size());
    return digest.finish_hex();
}

} // namespace

std::filesystem::path history_dir(const std::filesystem::path& mirror_dir)
{
    return mirror_dir / kWorkDirName / "manifests";
}

// Returns the content mapped and checked. A plain object is mapped in place and scratch is not
// touched; a gzip one is unpacked into scratch, which then backs the result and is left for the
// caller to remove once the mapping is gone.
Outcome<platform::MappedFile> map_content(const std::filesystem::path& object, bool gz,
                                          std::uint64_t size, std::string_view sha256,
                                          const std::filesystem::path& scratch)
{
    auto stored = platform::MappedFile::open_read(object);
    if (!stored) {
        return fail_io("read", object, stored.error());
    }
    std::optional<platform::MappedFile> content;
    if (!gz) {
        content.emplace(std::move(*stored));
    } else {
        auto out = platform::MappedFile::create(scratch, size);
        if (!out) {
            return fail_io("write", scratch, out.error());
        }
        gzip::Decoder decoder(size);
        std::span<const std::byte> input = stored->bytes();
        std::span<std::byte> output = out->writable();
        // Each step reports how much it read and wrote, and both spans move on by that much. The
        // loop ends when all `size` bytes have been written.
        while (!output.empty()) {
            auto step = decoder.decode(input, output);
            if (!step) {
                return fail(fmt::format("{}: {}", object.string(), step.error().text));
            }
            input = input.subspan(step->consumed);
            output = output.subspan(step->produced);
            // A step that neither reads nor writes can't get further, as with a truncated object.
            // Leaving here avoids an endless loop, and the check below reports the shortfall.
            if (step->consumed == 0 && step->produced == 0) {
                break;
            }
        }
        if (!output.empty() || decoder.total_out() != size) {
            return fail(object.string() + ": shorter than its manifest entry");
        }
        content.emplace(std::move(*out));
    }
    // This covers both branches, and for a plain object it is the first look at the size. The size
    // comes first, so content of the wrong length is refused without hashing.
    if (content->bytes().size() != size || sha256_of(content->bytes()) != sha256) {
        return fail(object.string() + ": does not match its name");
    }
    return std::move(*content);
}

bool decodes_to(std::span<const std::byte> old, const std::filesystem::path& patch,
                const FileEntry& entry, const std::filesystem::path& scratch)
{
    bool good = false;
    {
        // The patch is applied into a file of exactly the size expected. If either mapping fails,
        // `good` stays false, so the caller sees the same answer as for a bad patch.
        auto mapped = platform::MappedFile::open_read(patch);
        auto result = platform::MappedFile::create(scratch, entry.size);
        if (mapped && result) {
            auto produced = zstd::apply_patch(old, mapped->bytes(), result->writable());
            good = produced && *produced == entry.size &&
                   sha256_of(result->bytes()) == entry.sha256;
        }
    } // unmapped before the removal, which Windows refuses for a mapped file
    (void)platform::remove_file(scratch);
    return good;
}

std::string delta_index_path(std::uint64_t serial)
{
    // With an empty base the URL starts with a slash, and substr(1) drops it: "/deltas/7.json"
    // becomes "deltas/7.json". Building on the URL function keeps the folder layout and the
    // download addresses the same.
    return delta_index_url("", serial).substr(1);
}

std::string patch_path(std::string_view from, std::string_view to)
{
    return patch_url("", from, to).substr(1);
}

Outcome<void> keep_manifest(const std::filesystem::path& mirror_dir, std::uint64_t serial,
                            std::string_view envelope)
{
    const auto dir = history_dir(mirror_dir);
    if (auto made = platform::create_dirs(dir); !made) {
        return fail_io("create", dir, made.error());
    }
    const auto target = dir / fmt::format("{}.json", serial);
    // The envelope goes through a temporary name in the same folder and then takes its place under
    // the serial. Keeping the same serial again replaces the earlier copy.
    if (auto written = platform::replace_file(target, dir / "kept.tmp", envelope,
                                              platform::Durability::flushed);
        !written) {
        return fail_io("write", target, written.error());
    }
    return {};
}

Outcome<void> keep_published(const std::filesystem::path& mirror_dir, const PublicKey& key)
{
    // A manifest that is absent, unreadable or too large counts as nothing to keep, not as an
    // error, so a first release into an empty mirror goes on.
    auto bytes = platform::read_file(mirror_dir / kManifestName);
    if (!bytes || bytes->size() > kMaxEnvelopeSize) {
        return {};
    }
    // Copied first, because decode_manifest takes the bytes away and the history needs the signed
    // text exactly as it was published.
    const std::string envelope = *bytes;
    auto manifest = decode_manifest(std::move(*bytes), key);
    // The order matters: the serial that names the file is read only after the manifest has
    // verified. A serial that is already kept is left as it is.
    if (!manifest ||
        platform::file_info(history_dir(mirror_dir) / fmt::format("{}.json", manifest->serial))) {
        return {};
    }
    return keep_manifest(mirror_dir, manifest->serial, envelope);
}

} // namespace orvane::publish
