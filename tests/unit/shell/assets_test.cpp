/*
 * Checks how request paths are turned into responses from the files embedded in the test binary.
 * find_asset picks a table entry for a request, and serve_asset expands that entry's brotli data
 * and adds the headers. The fixture folder on disk serves as the reference for the expanded bytes.
 * The remaining tests cover the policy text, the content types and entries that cannot be
 * expanded.
 */
#include "shell/assets.hpp"

#include "base/brotli.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace orvane {
namespace {

// The test binary embeds tests/unit/shell/asset_fixture with the build's own generator.
const std::filesystem::path kFixture = ORVANE_TEST_ASSET_FIXTURE;

TEST(Assets, RequestPathsFindTheirFileOrFallBackToTheIndex)
{
    struct Case {
        const char* request;
        const char* found;
    };
    // A request may match a file as it stands, with .html added, or as a folder holding
    // index.html; anything else gets the root index. Percent escapes are decoded before the
    // lookup, so "/%61bout" becomes "/about" and finds "/about.html". Malformed escapes fall back
    // to the index, and so does "/ABOUT", because names are case-sensitive.
    const Case cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/assets/app.js", "/assets/app.js"},
        {"assets/app.js", "/assets/app.js"},
        {"/about", "/about.html"},
        {"/about/", "/about.html"},
        {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"},
        {"/with%20space.txt", "/with space.txt"},
        {"/assets%2Fapp.js", "/assets/app.js"},
        {"/%61bout", "/about.html"},
        {"/no/such/page", "/index.html"},
        {"/assets/", "/index.html"},
        {"/%zz%4", "/index.html"},
        {"/ABOUT", "/index.html"},
    };
    for (const Case& c : cases) {
        const EmbeddedFile* file = find_asset(page_assets(), c.request);
        ASSERT_NE(file, nullptr) << c.request;
        EXPECT_EQ(file->path, c.found) << c.request;
    }
}

TEST(Assets, EveryFileExpandsToItsExactBytes)
{
    const AssetTable table = page_assets();
    // This is the number of files in the fixture folder; adding or removing one there means
    // changing it here.
    ASSERT_EQ(table.size(), 8U);
    EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                               [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; }));
    for (const EmbeddedFile& file : table) {
        const auto response = serve_asset(table, file.path);
        ASSERT_TRUE(response) << file.path;
        // substr(1) drops the leading slash; with it the path would be absolute and replace
        // kFixture instead of extending it.
        EXPECT_EQ(response->body, test::read(kFixture / file.path.substr(1))) << file.path;
    }
    // Text shrinks to well under a third, as the page's script and styles must.
    const EmbeddedFile* script = find_asset(table, "/assets/app.js");
    EXPECT_LT(script->brotli.size() * 3, script->size);
}

TEST(Assets, ResponsesCarryTheirTypeAndHtmlAlsoThePolicy)
{
    struct Case {
        const char* request;
        const char* content_type;
        bool policy;
    };
    const Case cases[] = {
        {"/", "text/html; charset=utf-8", true},
        {"/no/such/page", "text/html; charset=utf-8", true},
        {"/assets/app.js", "text/javascript; charset=utf-8", false},
        {"/assets/site.css", "text/css; charset=utf-8", false},
        {"/fonts/face.woff2", "font/woff2", false},
        {"/brand/pic.png", "image/png", false},
    };
    for (const Case& c : cases) {
        const auto response = serve_asset(page_assets(), c.request);
        ASSERT_TRUE(response) << c.request;
        // The whole list is compared, so an extra header or a different order fails as well. Files
        // other than HTML carry Content-Type alone.
        std::vector<std::pair<std::string, std::string>> expected{{"Content-Type", c.content_type}};
        if (c.policy) {
            expected.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
        }
        EXPECT_EQ(response->headers, expected) << c.request;
    }
}

TEST(Assets, PolicyAllowsOnlyThePagesOwnOriginAndNoConnections)
{
    const std::string_view policy = kContentSecurityPolicy;
    // Each directive is searched for on its own, so their order in the policy is free.
    for (const char* directive :
         {"default-src 'self'", "script-src 'self'", "style-src 'self' 'unsafe-inline'", "font-src 'self' data:",
          "img-src 'self' data:", "connect-src 'none'", "object-src 'none'", "base-uri 'none'",
          "form-action 'none'", "frame-ancestors 'none'"}) {
        EXPECT_NE(policy.find(directive), std::string_view::npos) << directive;
    }
    EXPECT_EQ(policy.find("unsafe-eval"), std::string_view::npos);
}

TEST(Assets, MimeTypesFollowTheExtension)
{
    struct Case {
        const char* path;
        const char* mime;
    };
    // Unlike file lookup, the extension ignores case, so CURSOR.PNG is image/png. Only a dot in
    // the last path segment counts: "/dir.d/file" has no extension and gets the generic type. The
    // charset seen in the responses is not part of this result.
    const Case cases[] = {
        {"/index.html", "text/html"},       {"/a/b.css", "text/css"},      {"/a/index-x1.js", "text/javascript"},
        {"/f.woff2", "font/woff2"},         {"/f.woff", "font/woff"},      {"/fonts/avqest.ttf", "font/ttf"},
        {"/b/hero.webp", "image/webp"},     {"/b/stone.jpg", "image/jpeg"}, {"/b/CURSOR.PNG", "image/png"},
        {"/no-extension", "application/octet-stream"}, {"/dir.d/file", "application/octet-stream"},
        {"/x.exe", "application/octet-stream"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mime_type_for(c.path), c.mime) << c.path;
    }
}

TEST(Assets, DamagedOrMissingEntriesAreNotServed)
{
    const EmbeddedFile* file = find_asset(page_assets(), "/assets/app.js");
    // The data must expand to exactly the recorded size: one byte less or more is a failure, as is
    // a stream cut in half.
    EXPECT_FALSE(brotli_expand(file->brotli, file->size - 1));
    EXPECT_FALSE(brotli_expand(file->brotli, file->size + 1));
    EXPECT_FALSE(brotli_expand(file->brotli.substr(0, file->brotli.size() / 2), file->size));
    // "/" does find this entry, so the refusal comes from the failed expansion; with the empty
    // table below there is no entry to find, not even the index fallback.
    const EmbeddedFile broken[] = {{"/index.html", "not brotli at all", 5}};
    EXPECT_FALSE(serve_asset(broken, "/"));
    EXPECT_FALSE(serve_asset(AssetTable{}, "/"));
}

} // namespace
} // namespace orvane
