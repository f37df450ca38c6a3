#pragma once

#include "app/app.hpp"
#include "shell/command_bridge.hpp"
#include "extras/site_url.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane {

/// Stores the page language: exactly "es" or "en", otherwise `invalid` "lang". A failed
/// write is answered, but the new language stays in memory.
[[nodiscard]] Result<void> set_lang(App& app, std::string_view lang);

/// Opens the web site in the user's browser: the first base with the stored language
/// ("{base}/{lang}") when `url` is absent, otherwise `url` itself if it is the site's.
[[nodiscard]] Result<void> open_site(App& app, const std::optional<std::string>& url,
                                     const UrlOpener& open_url);

} // namespace orvane
