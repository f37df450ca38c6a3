#pragma once

#include "base/json_read.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

namespace http {
class Client;
}
class App;

/// One news item as the page shows it; every member is always present.
struct NewsItem {
    std::string date;
    std::string title;
    std::string summary;
    std::string url;

    bool operator==(const NewsItem&) const = default;
};

/// The arguments of the `news` command.
struct NewsArgs {
    std::string lang;
};

} // namespace orvane

template <>
struct orvane::json::Record<orvane::NewsArgs> {
    static constexpr std::string_view name = "NewsArgs";
    static constexpr Field fields[] = {field<&NewsArgs::lang>("lang")};
};

namespace orvane {

/// The language the news endpoint is asked for: "en" only for exactly "en".
[[nodiscard]] std::string_view news_language(std::string_view lang) noexcept;

/// Asks each site base in turn for its news and answers the first three items of the
/// first usable answer, cleaned for the page; an empty list when no base answered
/// usably. Never fails. Blocks for up to 6 seconds per base.
[[nodiscard]] std::vector<NewsItem> fetch_news(const http::Client& client,
                                               std::span<const std::string> site_bases,
                                               std::string_view lang);

/// The first three items of one answer of the news endpoint at `base`, cleaned for the
/// page; nothing when the answer is not a list of news items.
[[nodiscard]] std::optional<std::vector<NewsItem>> read_news(std::string_view body,
                                                             const std::string& base,
                                                             std::span<const std::string> site_bases);

/// The `news` command: `fetch_news` with the launcher's client and site. Blocking:
/// run it off the window's thread.
[[nodiscard]] std::vector<NewsItem> news(const App& app, const NewsArgs& args);

/// `[{"date":…,"title":…,"summary":…,"url":…},…]`, compact.
[[nodiscard]] std::string to_json(const std::vector<NewsItem>& items);

} // namespace orvane
