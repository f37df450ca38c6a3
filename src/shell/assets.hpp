#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// The page's files, compiled into the executable and served from memory.
namespace orvane {

/// One file of the page as the build stored it: Brotli-compressed, keyed by its
/// absolute path ("/assets/index.js").
struct EmbeddedFile {
    std::string_view path;
    std::string_view brotli;
    std::size_t size;
};

/// The read-only table of the page's files, sorted by path. The build generates it
/// (tools/asset_pack.cpp) into the function `page_assets`.
using AssetTable = std::span<const EmbeddedFile>;

/// The page's own files, as generated for this executable.
[[nodiscard]] AssetTable page_assets();

/// The page's content-security policy, sent with every HTML file.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; img-src 'self' data:; connect-src 'none'; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

/// A file ready to be handed to the web view.
struct WebResponse {
    std::string body;
    /// The MIME type alone, e.g. "text/html".
    std::string_view mime;
    /// Every header of the response, Content-Type included.
    std::vector<std::pair<std::string, std::string>> headers;
};

/// The MIME type for a file name by its extension; application/octet-stream when unknown.
[[nodiscard]] std::string_view mime_type_for(std::string_view path);

/// The table entry a request path names: a trailing "/" is dropped and percent-escapes
/// decoded; then the path itself, the path with ".html", the path with "/index.html"
/// and last "/index.html" are tried. Nothing only when the table lacks even that.
[[nodiscard]] const EmbeddedFile* find_asset(AssetTable table, std::string_view request_path);

/// The response for a request path: the file found by `find_asset`, expanded, with its
/// content type and, for HTML, the content-security policy. Nothing when the table has
/// no index.html or a file does not expand, both faults of the build.
[[nodiscard]] std::optional<WebResponse> serve_asset(AssetTable table,
                                                     std::string_view request_path);

} // namespace orvane
