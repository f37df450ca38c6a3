#pragma once

#include <cstdint>
#include <string>

namespace orvane::fuzz {

/// The installed file every patch of the zstd target applies to: 16 KiB of text-like
/// bytes, the same in every run, so that the seed corpus holds real patches against it.
inline const std::string& patch_base()
{
    static const std::string base = [] {
        std::string text;
        std::uint32_t state = 12345;
        while (text.size() < 16384) {
            state = state * 1103515245u + 12345u;
            static constexpr char kWords[][8] = {"stone ", "dragon ", "keep ", "north ", "map ", "\n"};
            text += kWords[(state >> 16) % 6];
        }
        text.resize(16384);
        return text;
    }();
    return base;
}

} // namespace orvane::fuzz
