#pragma once
// The benchmark releases, generated once under build/bench-data/release and reused.

#include "support.hpp"

#include <fmt/format.h>

namespace bench {

/// About 1 GiB: 64 objects of 16 MiB and 2,000 small files of 1-64 KiB, in a plain
/// and a gzip mirror ("big" and "big-gz").
inline void make_big_release(const fs::path& data)
{
    std::vector<FileSpec> files;
    for (int i = 0; i < 64; ++i) {
        files.push_back({fmt::format("packs/p{:02}.pak", i), 16ULL << 20});
    }
    std::uint64_t state = 99;
    for (int i = 0; i < 2000; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        files.push_back({fmt::format("data/d{:02}/f{:04}.bin", i % 40, i),
                         1024 + (state >> 33) % (63 * 1024 + 1)});
    }
    generate_release(files, {{data / "release/big", false}, {data / "release/big-gz", true}},
                     data / "release/big.complete");
}

/// 50,000 small files (512 B to 4 KiB), plain ("many").
inline void make_many_release(const fs::path& data)
{
    std::vector<FileSpec> files;
    std::uint64_t state = 7;
    for (int i = 0; i < 50000; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        files.push_back(
            {fmt::format("d{:03}/f{:05}", i % 500, i), 512 + (state >> 33) % (3584 + 1)});
    }
    generate_release(files, {{data / "release/many", false}}, data / "release/many.complete");
}

} // namespace bench
