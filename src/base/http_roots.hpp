#pragma once

#include <string_view>

namespace orvane::http {

/// The Mozilla root certificates (PEM) that Debian's ca-certificates shipped when the
/// launcher was built; the only authorities the client trusts by default.
[[nodiscard]] std::string_view embedded_roots() noexcept;

} // namespace orvane::http
