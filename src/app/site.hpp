#pragma once

#include "app/app.hpp"
#include "app/command_bridge.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane {

/// Whether `url` is one of the web site's bases or lies below one: equal to a base, or
/// starting with the base and "/". Byte for byte: another case, scheme or port, or a
/// host that merely starts like the base's, is not the site.
[[nodiscard]] bool is_site_url(std::span<const std::string> site_bases, std::string_view url);

/// Stores the page language: exactly "es" or "en", otherwise `invalid` "lang". A failed
/// write is answered, but the new language stays in memory.
[[nodiscard]] Result<void> set_lang(App& app, std::string_view lang);

/// Opens the web site in the user's browser: the first base with the stored language
/// ("{base}/{lang}") when `url` is absent, otherwise `url` itself if it is the site's.
[[nodiscard]] Result<void> open_site(App& app, const std::optional<std::string>& url,
                                     const UrlOpener& open_url);

} // namespace orvane
