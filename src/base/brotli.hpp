#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

/// Expands a complete Brotli stream whose expanded size is known in advance; nothing
/// when the stream is damaged or does not expand to exactly `size` bytes.
[[nodiscard]] std::optional<std::string> brotli_expand(std::string_view compressed,
                                                       std::size_t size);

} // namespace orvane
