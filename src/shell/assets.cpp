/*
 * Answers page requests from the table of embedded files. `serve_asset` has `find_asset` pick an
 * entry, expands its Brotli data and derives the headers from the path of the entry found, not
 * from the path requested. `find_asset` turns the request into a table key and tries its
 * candidates by binary search, so the table must be sorted by path. No state is kept between
 * calls.
 */
#include "shell/assets.hpp"

#include "base/brotli.hpp"
#include "base/text.hpp"

#include <algorithm>

namespace orvane {
namespace {

/// Decodes %XX escapes; a "%" that does not start a valid escape stays as it is.
std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: in "a%4" the "%" has one character after it and is
        // copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = text::hex_digit_value(text[i + 1]);
            const int low = text::hex_digit_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                // With the loop's own step this skips the whole escape, so decoded output is not
                // decoded again: "%2541" gives "%41".
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

const EmbeddedFile* lookup(AssetTable table, std::string_view path)
{
    const auto it = std::lower_bound(table.begin(), table.end(), path,
                                     [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
    // The search yields the first entry not less than `path`, which may be the end or a different
    // key.
    if (it == table.end() || it->path != path) {
        return nullptr;
    }
    return &*it;
}

bool is_text(std::string_view mime)
{
    return mime.starts_with("text/") || mime == "application/json" || mime == "image/svg+xml";
}

} // namespace

std::string_view mime_type_for(std::string_view path)
{
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},       {".css", "text/css"},
        {".js", "text/javascript"},   {".mjs", "text/javascript"},
        {".json", "application/json"}, {".woff2", "font/woff2"},
        {".woff", "font/woff"},       {".ttf", "font/ttf"},
        {".otf", "font/otf"},         {".webp", "image/webp"},
        {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
        {".png", "image/png"},        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},     {".txt", "text/plain"},
    };
    const auto slash = path.rfind('/');
    // Only the last segment counts, so the dot in "/v1.2/readme" does not start an extension.
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string_view extension = name.substr(dot);
        for (const auto& [ext, mime] : kTypes) {
            // Only the path's side is lowercased, so the entries of `kTypes` must be lowercase.
            // Passing both ends compares lengths too, which keeps ".js" from matching ".json".
            if (std::equal(ext.begin(), ext.end(), extension.begin(), extension.end(),
                           [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); })) {
                return mime;
            }
        }
    }
    return "application/octet-stream";
}

const EmbeddedFile* find_asset(AssetTable table, std::string_view request_path)
{
    if (request_path.ends_with('/')) {
        request_path.remove_suffix(1);
    }
    std::string path = percent_decode(request_path);
    // A request for "/" is empty by now, while "%2F" becomes "/" only through decoding.
    if (path.empty() || path == "/") {
        path = "/index.html";
    } else if (path.front() != '/') {
        path.insert(path.begin(), '/');
    }
    // The exact name wins: "help" tries "/help", "/help.html", then "/help/index.html".
    for (const std::string& candidate : {path, path + ".html", path + "/index.html"}) {
        if (const EmbeddedFile* file = lookup(table, candidate)) {
            return file;
        }
    }
    return lookup(table, "/index.html");
}

std::optional<WebResponse> serve_asset(AssetTable table, std::string_view request_path)
{
    const EmbeddedFile* file = find_asset(table, request_path);
    if (file == nullptr) {
        return std::nullopt;
    }
    auto body = brotli_expand(file->brotli, file->size);
    if (!body) {
        return std::nullopt;
    }
    WebResponse response;
    response.body = std::move(*body);
    // A missing "/x.js" falls back to index.html and must be labelled as HTML, hence the entry's
    // path.
    response.mime = mime_type_for(file->path);
    std::string content_type(response.mime);
    if (is_text(response.mime)) {
        content_type += "; charset=utf-8";
    }
    response.headers.emplace_back("Content-Type", std::move(content_type));
    if (response.mime == "text/html") {
        response.headers.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
    }
    return response;
}

} // namespace orvane
