#pragma once

#include <span>
#include <string>
#include <string_view>

namespace orvane {

/// Whether `url` is on the service's web site: equal to one of `site_bases`, or one
/// of them followed by "/" and anything. Compared byte for byte, so another case,
/// scheme, port or a host that merely begins like the site's is not the site.
[[nodiscard]] bool is_site_url(std::string_view url, std::span<const std::string> site_bases);

} // namespace orvane
