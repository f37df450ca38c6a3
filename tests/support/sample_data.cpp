/*
 * Makes repeatable test data: the same arguments give the same bytes.
 */
#include "support/sample_data.hpp"

#include <random>

namespace orvane::test {

std::string random_bytes(std::size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (char& c : out) {
        // Keeps the low byte of each draw.
        c = static_cast<char>(rng());
    }
    return out;
}

std::string text_like(std::size_t size)
{
    std::string out;
    for (int i = 0; out.size() < size; ++i) {
        out += "line " + std::to_string(i % 97) + " of the realm of Taldrenor\n";
    }
    // Cuts to the exact size, even in mid-line.
    out.resize(size);
    return out;
}

} // namespace orvane::test
