/*
 * Stores the page language and opens the web site in the browser; the stored language picks the
 * default page.
 */
#include "shell/site.hpp"

#include "settings/settings.hpp"

#include <fmt/format.h>

namespace orvane {

Result<void> set_lang(App& app, std::string_view lang)
{
    if (lang != "es" && lang != "en") {
        return tl::unexpected(UpdateError::invalid("lang"));
    }
    return app.with_settings([&](Settings& settings) {
        settings.lang = std::string(lang);
        return store_settings(settings, app.data_dir());
    });
}

Result<void> open_site(App& app, const std::optional<std::string>& url, const UrlOpener& open_url)
{
    const std::string lang = app.settings().lang;
    const auto& bases = app.endpoints().site_bases;
    std::string target;
    if (!url) {
        // Calling front() on an empty list is undefined, so a missing base is refused like a
        // foreign address.
        if (bases.empty()) {
            return tl::unexpected(UpdateError::invalid("not the site"));
        }
        target = fmt::format("{}/{}", bases.front(), lang);
    } else if (is_site_url(*url, bases)) {
        // Only an address that is_site_url accepts reaches the opener, and it is passed on
        // unchanged, without the language added.
        target = *url;
    } else {
        return tl::unexpected(UpdateError::invalid("not the site"));
    }
    if (auto opened = open_url(target); !opened) {
        return tl::unexpected(UpdateError::invalid(std::move(opened).error()));
    }
    return {};
}

} // namespace orvane
