// An answer of the web site's news endpoint: whatever a server, a proxy or a captive
// portal sends. At most three items reach the page, free of control characters, and a
// link only when it points into the site.
#include "base/text.hpp"
#include "extras/news.hpp"
#include "extras/site_url.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace orvane;
    static const std::string kBase = "https://orvane.test";
    static const std::vector<std::string> kSites = {kBase, "https://www.orvane.test"};
    auto items = read_news(fuzz::text(data, size), kBase, kSites);
    if (!items) {
        return 0;
    }
    if (items->size() > 3) {
        fuzz::broken("more than three news items reach the page");
    }
    for (const NewsItem& item : *items) {
        for (const std::string* field : {&item.date, &item.title, &item.summary, &item.url}) {
            if (text::has_control(*field)) {
                fuzz::broken("a news field carries a control character");
            }
        }
        if (!item.url.empty() && !is_site_url(item.url, kSites)) {
            fuzz::broken("a news link points outside the site");
        }
    }
    (void)to_json(*items);
    return 0;
}
