#include "update/placement.hpp"

#include "base/crypto.hpp"
#include "base/gzip.hpp"
#include "platform/fs.hpp"
#include "update/manifest_rules.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace orvane {
namespace {

constexpr std::size_t kBlock = 1024 * 1024;
/// The most of a compressed object read at once.
constexpr std::size_t kGzipInput = 256 * 1024;

/// The block a file of `size` bytes is copied or hashed through: no larger than the
/// file. Most game files are a few KiB, and a 1 MiB block is fresh memory from the
/// system for each of them (mapped, faulted in, unmapped; under Wine a read into it
/// first touches every page), where a small one comes from the heap's free lists.
std::size_t block_for(std::uint64_t size)
{
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(size, 1, kBlock));
}

} // namespace

std::string object_url(std::string_view base, const FileEntry& entry)
{
    return fmt::format("{}/objects/{}/{}{}", base, std::string_view(entry.sha256).substr(0, 2),
                       entry.sha256, entry.gz ? ".gz" : "");
}

std::string part_file_name(const FileEntry& entry)
{
    return fmt::format("{}{}.part", entry.sha256, entry.gz ? ".gz" : "");
}

std::filesystem::path with_last_extension(const std::filesystem::path& path, std::string_view extension)
{
    std::filesystem::path out = path;
    out.replace_extension(extension);
    return out;
}

namespace {

/// The verified part file of a plain object becomes the ok file. Its data starts on
/// its way to the device here; the download phase waits for it, for many files at
/// once, before the state records them.
Result<std::filesystem::path> promote_part(platform::File part_file,
                                           const std::filesystem::path& part,
                                           const std::filesystem::path& ok)
{
    part_file.start_write_back();
    if (auto closed = part_file.close(); !closed) {
        return io_failure(closed.error());
    }
    if (auto renamed = platform::rename_replace(part, ok); !renamed) {
        return io_failure(renamed.error());
    }
    return ok;
}

tl::unexpected<UpdateError> refuse(const std::filesystem::path& part,
                                   const std::filesystem::path& ok, const FileEntry& entry)
{
    (void)platform::remove_file(part);
    (void)platform::remove_file(ok); // one left by an interrupted earlier run
    return tl::unexpected(UpdateError::corrupt(entry.path));
}

/// A plain object is the file itself: once its bytes check out, the part file becomes
/// the ok file by a rename. Copying it would write every byte a second time (the
/// largest cost of the download phase after the transfer itself) for the same result.
Result<std::filesystem::path> finish_plain(const std::filesystem::path& part,
                                           const std::filesystem::path& ok, const FileEntry& entry)
{
    auto source =
        platform::File::open(part, platform::File::Mode::read, platform::File::Links::refuse);
    if (!source) {
        return io_failure(source.error());
    }
    // One byte more than the file: a longer part file shows on the first read.
    const std::size_t block_size = block_for(entry.size + 1);
    const std::unique_ptr<std::byte[]> block(new std::byte[block_size]);
    crypto::Sha256 digest;
    std::uint64_t total = 0;
    for (;;) {
        auto n = source->read(std::span<std::byte>(block.get(), block_size));
        if (!n) {
            (void)platform::remove_file(ok);
            return tl::unexpected(UpdateError::corrupt(
                fmt::format("{}: {}", entry.path, UpdateError::io(n.error()).detail())));
        }
        if (*n == 0) {
            break;
        }
        total += *n;
        if (total > entry.size) {
            break;
        }
        digest.update(block.get(), *n);
    }
    if (total != entry.size || digest.finish_hex() != entry.sha256) {
        (void)source->close();
        return refuse(part, ok, entry);
    }
    return promote_part(std::move(*source), part, ok);
}

} // namespace

Result<std::filesystem::path> finish_received(const std::filesystem::path& part,
                                              const FileEntry& entry,
                                              std::string_view content_sha256)
{
    const std::filesystem::path ok = with_last_extension(part, "ok");
    if (entry.gz) {
        return finish_object(part, entry);
    }
    auto source =
        platform::File::open(part, platform::File::Mode::read, platform::File::Links::refuse);
    if (!source) {
        return io_failure(source.error());
    }
    auto size = source->size();
    if (!size) {
        return io_failure(size.error());
    }
    if (*size != entry.size || content_sha256 != entry.sha256) {
        (void)source->close();
        return refuse(part, ok, entry);
    }
    return promote_part(std::move(*source), part, ok);
}

Result<std::filesystem::path> finish_object(const std::filesystem::path& part, const FileEntry& entry)
{
    const std::filesystem::path ok = with_last_extension(part, "ok");
    if (!entry.gz) {
        return finish_plain(part, ok, entry);
    }
    auto source =
        platform::File::open(part, platform::File::Mode::read, platform::File::Links::refuse);
    if (!source) {
        return io_failure(source.error());
    }
    // The decoder never hands out more than the manifest's size: a stream that holds
    // more is refused before a byte too many is written.
    gzip::Reader reader(
        [&source](std::span<std::byte> buffer) -> tl::expected<std::size_t, std::string> {
            auto n = source->read(buffer);
            if (!n) {
                return tl::unexpected(UpdateError::io(n.error()).detail());
            }
            return *n;
        },
        entry.size, std::min<std::size_t>(block_for(*entry.gz), kGzipInput));
    auto target = platform::File::open(ok, platform::File::Mode::write_truncate,
                                       platform::File::Links::refuse);
    if (!target) {
        return io_failure(target.error());
    }

    const std::size_t block_size = block_for(entry.size);
    const std::unique_ptr<std::byte[]> block(new std::byte[block_size]);
    crypto::Sha256 digest;
    std::uint64_t total = 0;
    for (;;) {
        auto n = reader.read(std::span<std::byte>(block.get(), block_size));
        if (!n && n.error().kind == gzip::Error::Kind::too_long) {
            // Longer than the manifest says: the size check below refuses it.
            total = entry.size + 1;
            break;
        }
        if (!n) {
            (void)target->close();
            (void)platform::remove_file(ok);
            return tl::unexpected(UpdateError::corrupt(fmt::format("{}: {}", entry.path, n.error().text)));
        }
        if (*n == 0) {
            break;
        }
        total += *n;
        digest.update(block.get(), *n);
        if (auto written = target->write_all(std::span<const std::byte>(block.get(), *n)); !written) {
            return io_failure(written.error());
        }
    }
    target->start_write_back();
    if (auto closed = target->close(); !closed) {
        return io_failure(closed.error());
    }
    (void)platform::remove_file(part);

    if (total != entry.size || digest.finish_hex() != entry.sha256) {
        (void)platform::remove_file(ok);
        return tl::unexpected(UpdateError::corrupt(entry.path));
    }
    return ok;
}

namespace {

/// What may be removed to make room: nothing without a context.
const Leftovers& leftovers_of(const PlacementContext* context)
{
    static const Leftovers kNone;
    return context != nullptr && context->leftovers != nullptr ? *context->leftovers : kNone;
}

/// Creates the destination's folder, first removing a leftover file that stands where
/// one of its folders must go.
Result<void> make_parent(const std::filesystem::path& destination, const FileEntry& entry,
                         const RenameRetry& retry, const PlacementContext* context)
{
    const std::filesystem::path folder = destination.parent_path();
    auto created = platform::create_dirs(folder);
    if (created || context == nullptr) {
        return created ? Result<void>() : io_failure_at(created.error(), entry.path);
    }
    // Placements that find the same leftover in their way make room one at a time: the
    // first removes it and makes the folder, the others then find the folder there. At
    // once, they would trip over each other (on Windows a file another placement is
    // looking at stays "delete pending" and refuses everyone for a moment).
    static std::mutex making_room;
    const std::lock_guard lock(making_room);
    if (created = platform::create_dirs(folder); created) {
        return {};
    }
    for (int attempt = 0;; ++attempt) {
        if (auto cleared = clear_parents(context->game_dir, entry.path, leftovers_of(context));
            !cleared) {
            return cleared;
        }
        if (created = platform::create_dirs(folder); created) {
            return {};
        }
        // Windows removes a file when its last handle closes: when two placements remove
        // the same leftover at once, the first one's removal succeeds while the other's
        // handle still keeps the file there for a moment. Clearing again finds any file
        // that is not a leftover and ends the wait.
        if (attempt >= retry.retries) {
            return io_failure_at(created.error(), entry.path);
        }
        std::this_thread::sleep_for(std::min(retry.pause, std::chrono::milliseconds(10)));
    }
}

bool is_game_exe(const FileEntry& entry, const PlacementContext* context)
{
    return context != nullptr && !context->game_exe.empty() &&
           ascii_lower(entry.path) == ascii_lower(context->game_exe);
}

} // namespace

Result<Known> install_file(const std::filesystem::path& source,
                           const std::filesystem::path& destination, const FileEntry& entry,
                           const RenameRetry& retry, const PlacementContext* context)
{
    if (auto made = make_parent(destination, entry, retry, context); !made) {
        (void)platform::remove_file(source);
        return tl::unexpected(std::move(made.error()));
    }
    // Releases carry no file modes; the file a player starts gets its execute bits here,
    // before it takes its name, so it is never seen without them.
    if (is_game_exe(entry, context)) {
        if (auto runnable = platform::make_executable(source); !runnable) {
            (void)platform::remove_file(source);
            return io_failure_at(runnable.error(), entry.path);
        }
    }
    // The platform waits for a destination another program holds for a moment (a
    // scanner, an indexer). One still held after that is most likely the running game;
    // one the player may not write is named by its folder, where the fix lies.
    auto renamed = platform::rename_replace(source, destination);
    if (!renamed) {
        // A folder where the file goes: the path was a folder in an earlier release.
        auto folder = clear_folder(destination, entry.path, leftovers_of(context));
        if (!folder) {
            (void)platform::remove_file(source);
            return tl::unexpected(std::move(folder.error()));
        }
        if (*folder) {
            renamed = platform::rename_replace(source, destination);
        }
    }
    if (!renamed) {
        (void)platform::remove_file(source);
        if (platform::may_be_held_open(renamed.error().number)) {
            return tl::unexpected(UpdateError::game_running(entry.path));
        }
        if (platform::classify_error(renamed.error().number) == platform::ErrorClass::denied) {
            return io_failure_at(renamed.error(), platform::utf8_of(destination.parent_path()));
        }
        return io_failure_at(renamed.error(), entry.path);
    }
    auto info = platform::file_info(destination);
    if (!info) {
        return io_failure_at(info.error(), entry.path);
    }
    return Known{info->size, info->mtime_ns, entry.sha256};
}

Result<Known> place_file(const std::filesystem::path& ok, const std::filesystem::path& destination,
                         const FileEntry& entry, std::size_t position, bool last,
                         const RenameRetry& retry, const PlacementContext* context)
{
    if (last) {
        return install_file(ok, destination, entry, retry, context);
    }
    const auto copy = with_last_extension(ok, fmt::format("copy{}", position));
    if (auto copied = platform::copy_over(ok, copy); !copied) {
        return io_failure(copied.error());
    }
    return install_file(copy, destination, entry, retry, context);
}

} // namespace orvane
