/*
 * Accepts a URL by its prefix, requiring a slash right after the base; with no bases, nothing
 * matches.
 */
#include "extras/site_url.hpp"

namespace orvane {

bool is_site_url(std::string_view url, std::span<const std::string> site_bases)
{
    for (const std::string& base : site_bases) {
        if (url == base || (url.size() > base.size() && url.starts_with(base) &&
                            url[base.size()] == '/')) {
            return true;
        }
    }
    return false;
}

} // namespace orvane
