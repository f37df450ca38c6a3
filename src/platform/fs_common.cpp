// The file functions that are the same on every system, built on `File` and the
// system's own calls (platform/<os>/files_<os>.cpp, mapped_file_<os>.cpp and the rest).
#include "platform/fs.hpp"
#include "platform/fs_detail.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <utility>

namespace orvane::platform {
namespace {

/// Reads `file` to its end, handing each piece to `sink`; stops at the first failure of
/// either.
template <typename Sink>
SysResult<void> each_chunk(File& file, Sink&& sink)
{
    std::byte chunk[65536];
    for (;;) {
        auto n = file.read(chunk);
        if (!n) {
            return tl::unexpected(n.error());
        }
        if (*n == 0) {
            return {};
        }
        if (auto taken = sink(std::span<const std::byte>(chunk, *n)); !taken) {
            return taken;
        }
    }
}

} // namespace

SysResult<void> detail::write_with(const fs::path& path, File::Mode mode, std::string_view bytes,
                                   Durability durability, File::Links links)
{
    auto file = File::open(path, mode, links);
    if (!file) {
        return tl::unexpected(file.error());
    }
    if (auto written = file->write_all(bytes); !written) {
        return written;
    }
    if (durability == Durability::flushed) {
        if (auto flushed = file->flush_to_device(); !flushed) {
            return flushed;
        }
    }
    return file->close();
}

SysResult<std::string> read_file(const fs::path& path, std::size_t room)
{
    auto file = File::open(path, File::Mode::read);
    if (!file) {
        return tl::unexpected(file.error());
    }
    std::string content;
    if (auto size = file->size(); size && *size + room > 0) {
        content.reserve(static_cast<std::size_t>(*size) + room);
    }
    auto read = each_chunk(*file, [&](std::span<const std::byte> chunk) -> SysResult<void> {
        content.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return {};
    });
    if (!read) {
        return tl::unexpected(read.error());
    }
    return content;
}

SysResult<void> write_file(const fs::path& path, std::string_view bytes)
{
    return detail::write_with(path, File::Mode::write_truncate, bytes, Durability::buffered,
                              File::Links::follow);
}

SysResult<void> append_file(const fs::path& path, std::string_view bytes)
{
    return detail::write_with(path, File::Mode::write_append, bytes, Durability::buffered,
                              File::Links::refuse);
}

SysResult<void> append_log_line(const fs::path& path, std::string_view text)
{
    constexpr std::uint64_t kLogLimit = 256 * 1024;
    if (auto info = file_info(path); info && info->size > kLogLimit) {
        (void)remove_file(path);
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
    std::string line = std::to_string(seconds);
    line += ' ';
    line += text;
    line += '\n';
    return append_file(path, line);
}

namespace {

/// Copies the content of `from` into `to` (made new, never through a link there) and
/// closes it. `durability` says whether the copy has reached the device before that,
/// or is only on its way there.
SysResult<void> copy_content(const fs::path& from, const fs::path& to, Durability durability)
{
    auto source = File::open(from, File::Mode::read);
    if (!source) {
        return tl::unexpected(source.error());
    }
    auto target = File::open(to, File::Mode::write_truncate, File::Links::refuse);
    if (!target) {
        return tl::unexpected(target.error());
    }
    auto copied = each_chunk(*source, [&](std::span<const std::byte> chunk) {
        return target->write_all(chunk);
    });
    if (!copied) {
        return copied;
    }
    if (durability == Durability::flushed) {
        if (auto flushed = target->flush_to_device(); !flushed) {
            return flushed;
        }
    } else {
        target->start_write_back();
    }
    return target->close();
}

} // namespace

SysResult<void> copy_over(const fs::path& from, const fs::path& to)
{
    // Like every file the update writes: on its way to the device before the handle
    // closes, so that the flush before the state records it finds little to do.
    return copy_content(from, to, Durability::buffered);
}

SysResult<void> move_by_copy(const fs::path& from, const fs::path& to)
{
    // Beside the target, so that the last step is a rename within one folder: the
    // target is never seen half-written.
    fs::path temp = to;
    temp += ".orvane-move";
    auto copied = copy_content(from, temp, Durability::flushed);
    if (copied) {
        copied = detail::rename_once(temp, to);
    }
    if (!copied) {
        (void)remove_file(temp);
        return copied;
    }
    // The content has its new place; a source that cannot be deleted is only a staging
    // file left behind, which the staging folder's clearing removes later.
    (void)remove_file(from);
    return {};
}

SysResult<void> retry_while_held(const fs::path& path,
                                 const std::function<SysResult<void>()>& attempt,
                                 const std::function<bool(int, const fs::path&)>& held)
{
    // 10, 20, 40 ... 640 ms, then 1 s twice: about 3.3 s in all, enough for a scanner
    // or an indexer to let go, short enough that a running game is reported soon.
    constexpr std::chrono::milliseconds kFirstPause{10};
    constexpr std::chrono::milliseconds kLongestPause{1000};
    constexpr std::chrono::milliseconds kBudget{3000};
    std::chrono::milliseconds pause = kFirstPause;
    std::chrono::milliseconds waited{0};
    for (;;) {
        auto result = attempt();
        if (result || !held(result.error().number, path)) {
            return result;
        }
        if (waited >= kBudget) {
            SysError error = std::move(result.error());
            if (!may_be_held_open(error.number)) {
                // Held, but told apart from a forbidden file only by asking: said plainly.
                error.number = held_error_number();
            }
            return tl::unexpected(std::move(error));
        }
        std::this_thread::sleep_for(pause);
        waited += pause;
        pause = std::min(pause * 2, kLongestPause);
    }
}

SysResult<MappedFile> MappedFile::open_read(const fs::path& path)
{
    auto file = File::open(path, File::Mode::read);
    if (!file) {
        return tl::unexpected(file.error());
    }
    auto size = file->size();
    if (!size) {
        return tl::unexpected(size.error());
    }
    return map(std::move(*file), *size, false);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : m_file(std::move(other.m_file)), m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)), m_writable(other.m_writable)
{
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept
{
    if (this != &other) {
        unmap();
        m_file = std::move(other.m_file);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_writable = other.m_writable;
    }
    return *this;
}

MappedFile::~MappedFile()
{
    unmap();
}

SysResult<void> MappedFile::close()
{
    unmap();
    return m_file.close();
}

} // namespace orvane::platform
