#include "mirror_reader.hpp"

#include "parallel.hpp"
#include "platform/fs.hpp"

#include <cerrno>
#include <filesystem>
#include <memory>

namespace orvane::publish {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBlock = 1 << 20;

ReadProblem problem_of(const SysError& error)
{
    if (error.number == ENOENT || error.number == ENOTDIR) {
        return {ReadProblem::Kind::missing, "missing"};
    }
    return {ReadProblem::Kind::failed, error.number != 0 ? platform::error_text(error.number) : error.message};
}

/// A mirror folder as `release` writes it.
class FolderReader final : public MirrorReader {
public:
    explicit FolderReader(fs::path root) : m_root(std::move(root)) {}

    tl::expected<std::string, ReadProblem> manifest(std::size_t max_size) override
    {
        const fs::path path = m_root / "manifest.json";
        auto info = platform::file_info(path);
        if (!info) {
            return tl::unexpected(problem_of(info.error()));
        }
        if (!info->regular) {
            return tl::unexpected(ReadProblem{ReadProblem::Kind::failed, "not a file"});
        }
        if (info->size > max_size) {
            return tl::unexpected(ReadProblem{ReadProblem::Kind::failed, "larger than the launcher accepts"});
        }
        auto bytes = platform::read_file(path);
        if (!bytes) {
            return tl::unexpected(problem_of(bytes.error()));
        }
        return std::move(*bytes);
    }

    tl::expected<void, ReadProblem> object(std::string_view relative, const ChunkSink& sink) override
    {
        const fs::path path = m_root / fs::path(relative);
        if (auto info = platform::file_info(path); info && !info->regular) {
            return tl::unexpected(ReadProblem{ReadProblem::Kind::failed, "not a file"});
        }
        auto file = platform::File::open(path, platform::File::Mode::read);
        if (!file) {
            return tl::unexpected(problem_of(file.error()));
        }
        const std::unique_ptr<std::byte[]> buffer(new std::byte[kReadBlock]);
        for (;;) {
            auto n = file->read(std::span<std::byte>(buffer.get(), kReadBlock));
            if (!n) {
                return tl::unexpected(problem_of(n.error()));
            }
            if (*n == 0 || !sink(std::span<const std::byte>(buffer.get(), *n))) {
                return {};
            }
        }
    }

    unsigned parallelism() const override { return worker_count(); }

private:
    fs::path m_root;
};

} // namespace

tl::expected<std::unique_ptr<MirrorReader>, std::string> open_mirror(std::string_view where)
{
    if (where.starts_with("http://") || where.starts_with("https://")) {
        // The launcher's HTTP client is not part of this build yet; reading a mirror by
        // URL plugs in here as a MirrorReader once it is.
        return tl::unexpected(std::string(
            "checking a mirror by URL is not supported by this build yet; check the mirror folder before "
            "uploading it"));
    }
    auto info = platform::file_info(fs::path(where));
    if (!info || !info->directory) {
        return tl::unexpected(std::string(where) + " is not a folder or an http(s) URL");
    }
    return std::make_unique<FolderReader>(fs::path(where));
}

} // namespace orvane::publish
