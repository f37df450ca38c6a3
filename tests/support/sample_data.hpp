#pragma once

#include <cstddef>
#include <string>

namespace orvane::test {

/// `size` bytes that do not compress, the same for the same `seed`.
[[nodiscard]] std::string random_bytes(std::size_t size, unsigned seed);

/// `size` bytes of repetitive text, which compress well.
[[nodiscard]] std::string text_like(std::size_t size);

} // namespace orvane::test
