/*
 * Supplies the POSIX side of the comparisons: the `stat` loop and the `sha256sum` run do real
 * work, while the other three functions return empty callables, which a caller must test before
 * calling.
 */
#include "scan_reference.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <sys/stat.h>

namespace orvane::bench {

std::uint64_t metadata_loop(const std::filesystem::path& dir,
                            const std::vector<std::string>& relative)
{
    struct stat st {};
    std::uint64_t sum = 0;
    for (const auto& path : relative) {
        if (::stat((dir / path).c_str(), &st) == 0) {
            sum += static_cast<std::uint64_t>(st.st_size);
        }
    }
    return sum;
}

std::function<void()> sha256sum_run(const std::filesystem::path& dir,
                                    const std::vector<std::string>& relative)
{
    const std::filesystem::path list = dir / "list0";
    {
        // The inner scope closes the stream, so the whole list is written out before a run hands
        // it to `xargs`.
        std::ofstream out(list, std::ios::binary);
        for (const auto& path : relative) {
            // `xargs -0` splits on NUL alone, so spaces, quotes or newlines inside a path do not
            // break it up.
            out << (dir / path).string() << '\0';
        }
    }
    return [command = fmt::format("xargs -0 -a '{}' sha256sum > /dev/null", list.string())] {
        if (std::system(command.c_str()) != 0) {
            std::abort();
        }
    };
}

std::function<std::uint64_t()> directory_walk(const std::filesystem::path&)
{
    return {};
}

std::function<std::uint64_t()> plain_hashing(const std::filesystem::path&,
                                             const std::vector<std::string>&, unsigned)
{
    return {};
}

std::function<std::uint64_t()> handle_per_file_loop(const std::filesystem::path&,
                                                    const std::vector<std::string>&)
{
    return {};
}

} // namespace orvane::bench
