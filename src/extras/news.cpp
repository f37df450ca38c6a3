/*
 * Gets news from the first site base that answers usably and reduces it to what the page may show.
 * fetch_news tries the bases in order and hands each body to read_news, which parses it, cuts the
 * texts and filters the links; to_json writes the resulting list. A failed request, an error
 * status or an unreadable body only moves on to the next base, so callers see an empty list rather
 * than an error.
 */
#include "extras/news.hpp"

#include "app/app.hpp"
#include "base/http.hpp"
#include "base/json_write.hpp"
#include "base/text.hpp"
#include "extras/site_url.hpp"

#include <fmt/format.h>

namespace orvane {
namespace {

using namespace std::chrono_literals;

constexpr auto kRequestLimit = 6s;
constexpr std::uint64_t kMaxBody = 262144;
constexpr std::size_t kItems = 3;
constexpr std::size_t kMaxDate = 48;
constexpr std::size_t kMaxTitle = 120;
constexpr std::size_t kMaxSummary = 280;
// Counted in bytes, unlike the text limits above. A longer link is dropped rather than cut, since
// a shortened one could point elsewhere.
constexpr std::size_t kMaxUrlBytes = 300;

/// An item as the endpoint sends it.
struct WireItem {
    std::string date;
    std::string title;
    std::string summary;
    std::string url;
};

} // namespace

// Stands between two unnamed namespaces because a specialization must be declared in a namespace
// that encloses its template.
template <>
struct json::Record<WireItem> {
    static constexpr std::string_view name = "NewsItem";
    static constexpr Field fields[] = {
        field<&WireItem::date>("date"),
        field<&WireItem::title>("title"),
        field<&WireItem::summary>("summary", Presence::defaulted),
        field<&WireItem::url>("url", Presence::defaulted),
    };
};

namespace {

/// A link survives only when the page may open it: on the site, short, plain.
std::string clean_url(const std::string& url, const std::string& base,
                      std::span<const std::string> site_bases)
{
    if (url.empty()) {
        return {};
    }
    std::string absolute = url;
    // Only a path from the root is joined to the base that answered. Two leading slashes would
    // name another host, so that form is left unchanged for the site check to judge.
    if (url.starts_with('/') && !url.starts_with("//")) {
        absolute = base + url;
    }
    if (!is_site_url(absolute, site_bases) || absolute.size() > kMaxUrlBytes ||
        text::has_control(absolute)) {
        return {};
    }
    return absolute;
}

} // namespace

std::string_view news_language(std::string_view lang) noexcept
{
    return lang == "en" ? "en" : "es";
}

std::vector<NewsItem> fetch_news(const http::Client& client,
                                 std::span<const std::string> site_bases, std::string_view lang)
{
    const std::string_view code = news_language(lang);
    for (const std::string& base : site_bases) {
        const std::string url = fmt::format("{}/api/launcher/news?lang={}", base, code);
        auto response = client.get(url, {.timeout = kRequestLimit, .max_body = kMaxBody});
        if (!response || (response->head.status >= 400 && response->head.status <= 599)) {
            continue;
        }
        // An empty list counts as a usable answer too: it ends the search, and later bases are not
        // asked.
        if (auto items = read_news(response->body, base, site_bases)) {
            return std::move(*items);
        }
    }
    return {};
}

std::optional<std::vector<NewsItem>> read_news(std::string_view body, const std::string& base,
                                               std::span<const std::string> site_bases)
{
    auto items = json::read<std::vector<WireItem>>(body);
    if (!items) {
        return std::nullopt;
    }
    std::vector<NewsItem> out;
    // Items past the limit are ignored. An item whose link is refused still counts and keeps its
    // text, with an empty url.
    for (std::size_t i = 0; i < items->size() && i < kItems; ++i) {
        const WireItem& item = (*items)[i];
        out.push_back(NewsItem{
            .date = text::clean_and_cut(item.date, kMaxDate),
            .title = text::clean_and_cut(item.title, kMaxTitle),
            .summary = text::clean_and_cut(item.summary, kMaxSummary),
            .url = clean_url(item.url, base, site_bases),
        });
    }
    return out;
}

std::vector<NewsItem> news(const App& app, const NewsArgs& args)
{
    const http::Client* client = app.http_client();
    if (client == nullptr) {
        return {};
    }
    return fetch_news(*client, app.endpoints().site_bases, args.lang);
}

std::string to_json(const std::vector<NewsItem>& items)
{
    std::string out;
    json::CompactWriter w(out);
    w.begin_array();
    for (const NewsItem& item : items) {
        w.begin_object()
            .key("date").string(item.date)
            .key("title").string(item.title)
            .key("summary").string(item.summary)
            .key("url").string(item.url)
            .end_object();
    }
    w.end_array();
    return out;
}

} // namespace orvane
