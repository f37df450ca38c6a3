#include "serve.hpp"

#include "failure.hpp"
#include "layout.hpp"
#include "os.hpp"
#include "update/manifest_rules.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <httplib.h>
#include <memory>
#include <thread>

namespace orvane::publish {
namespace {

constexpr std::size_t kChunk = std::size_t{64} * 1024;

/// Below "/deltas/": "{serial}.json", a release's patch index, or
/// "{to[0..2]}/{from}-{to}.zst", a patch; digits and hex digits only.
std::optional<std::string> served_delta(std::string_view name)
{
    if (name.ends_with(".json")) {
        const std::string_view digits = name.substr(0, name.size() - 5);
        if (digits.empty() || digits.size() > 20 ||
            !std::all_of(digits.begin(), digits.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        return "deltas/" + std::string(name);
    }
    // "ab/" + 64 hex + "-" + 64 hex + ".zst"
    if (name.size() != 3 + 64 + 1 + 64 + 4 || name[2] != '/' || name[3 + 64] != '-' ||
        !name.ends_with(".zst")) {
        return std::nullopt;
    }
    const std::string_view from = name.substr(3, 64);
    const std::string_view to = name.substr(3 + 64 + 1, 64);
    if (!is_sha256_hex(from) || !is_sha256_hex(to) || name.substr(0, 2) != to.substr(0, 2)) {
        return std::nullopt;
    }
    return "deltas/" + std::string(name);
}

/// The mirror-relative file a request path names, or nothing. Only the shapes the
/// launcher asks for exist; every other path, listings and the publisher's own files
/// included, is not found. Because a served name is made only of hex digits, no
/// request can reach outside the mirror folder.
std::optional<std::string> served_file(std::string_view path)
{
    if (path == "/manifest.json") {
        return std::string(kManifestName);
    }
    if (path == "/manifest.next.json") {
        return std::string(kNextManifestName);
    }
    constexpr std::string_view kObjects = "/objects/";
    constexpr std::string_view kDeltas = "/deltas/";
    if (path.starts_with(kDeltas)) {
        return served_delta(path.substr(kDeltas.size()));
    }
    if (!path.starts_with(kObjects)) {
        return std::nullopt;
    }
    path.remove_prefix(kObjects.size());
    // "ab/" + 64 hex digits + optional ".gz"
    if (path.size() < 3 + 64 || path[2] != '/') {
        return std::nullopt;
    }
    const std::string_view fan = path.substr(0, 2);
    const std::string_view name = path.substr(3);
    const std::string_view hash = name.substr(0, 64);
    const std::string_view suffix = name.substr(64);
    if (!is_sha256_hex(hash) || hash.substr(0, 2) != fan || (!suffix.empty() && suffix != ".gz")) {
        return std::nullopt;
    }
    return object_path(hash, !suffix.empty());
}

void answer_file(const std::filesystem::path& file_path, bool is_manifest, httplib::Response& res)
{
    auto opened = os::ReadAtFile::open(file_path);
    if (!opened || !opened->regular()) {
        const bool missing = !opened && platform::is_missing(opened.error().number);
        res.status = opened && !opened->regular() ? 404 : missing ? 404 : 500;
        return;
    }
    // Objects never change under their name; a manifest changes with every release.
    res.set_header("Cache-Control",
                   is_manifest ? "no-cache" : "public, max-age=31536000, immutable");
    // Objects go out as octet-stream so that nothing along the way compresses them again
    // (cpp-httplib gzips text types when asked, even for a Range request).
    const char* type = is_manifest ? "application/json" : "application/octet-stream";
    const std::uint64_t size = opened->size();
    if (size == 0) {
        res.set_content("", type);
        return;
    }
    auto file = std::make_shared<os::ReadAtFile>(std::move(*opened));
    res.set_content_provider(
        static_cast<std::size_t>(size), type,
        [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            std::byte buffer[kChunk];
            auto n = file->read_at(offset, std::span<std::byte>(buffer, std::min(length, kChunk)));
            if (!n || *n == 0) {
                return false; // the file shrank or failed: end the response
            }
            return sink.write(reinterpret_cast<const char*>(buffer), *n);
        });
}

} // namespace

std::optional<std::string> normalize_prefix(std::string_view prefix)
{
    std::string out;
    std::size_t start = 0;
    while (start < prefix.size()) {
        std::size_t slash = prefix.find('/', start);
        if (slash == std::string_view::npos) {
            slash = prefix.size();
        }
        const std::string_view segment = prefix.substr(start, slash - start);
        start = slash + 1;
        if (segment.empty() && (out.empty() || start >= prefix.size())) {
            continue; // a leading or trailing slash
        }
        if (segment.empty() || segment == "." || segment == "..") {
            return std::nullopt;
        }
        for (const char c : segment) {
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                               (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                               c == '~';
            if (!plain) {
                return std::nullopt;
            }
        }
        out += '/';
        out += segment;
    }
    return out;
}

int serve(const ServeOptions& options)
{
    // Before any thread exists, so that every thread inherits the blocked mask and the
    // stop signals reach only the waiter below.
    os::block_stop_signals();

    httplib::Server server;
    const std::filesystem::path root = options.mirror;
    const std::string prefix = options.prefix;
    server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        std::string_view path = req.path;
        if (!prefix.empty()) {
            if (!path.starts_with(prefix) || path.size() == prefix.size() ||
                path[prefix.size()] != '/') {
                res.status = 404;
                return;
            }
            path.remove_prefix(prefix.size());
        }
        const auto relative = served_file(path);
        if (!relative) {
            res.status = 404;
            return;
        }
        // A patch index changes when a release is published again, as the manifest does.
        answer_file(root / *relative, *relative == kManifestName || relative->ends_with(".json"),
                    res);
    });
    // An idle kept-alive connection holds up the stop until it times out; keep that
    // short so that Ctrl+C ends the server promptly.
    server.set_keep_alive_timeout(1);
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        const std::string range =
            req.has_header("Range") ? " " + req.get_header_value("Range") : "";
        fmt::print(stderr, "{} {}{} -> {}\n", req.method, req.path, range, res.status);
    });

    // cpp-httplib's own options add SO_REUSEPORT, with which a second server on the
    // same port starts without a word and takes part of the requests.
    server.set_socket_options(
        [](socket_t socket) { os::set_listen_options(static_cast<std::intptr_t>(socket)); });
    int port = options.port;
    os::clear_socket_error();
    if (port == 0) {
        port = server.bind_to_any_port(options.bind);
    } else if (!server.bind_to_port(options.bind, port)) {
        port = -1;
    }
    if (port <= 0) {
        // A listening server and another program's connection that holds the port for a
        // moment give the same error, and nothing tells them apart reliably: say only
        // that the port is taken.
        if (os::address_was_in_use()) {
            fmt::print(stderr,
                       "orvane-publish: port {} on {} is already in use; choose another with "
                       "--port\n",
                       options.port, options.bind);
        } else {
            fmt::print(stderr, "orvane-publish: cannot listen on {} port {}\n", options.bind,
                       options.port);
        }
        return kExitFailure;
    }
    const std::string host =
        options.bind.find(':') != std::string::npos ? "[" + options.bind + "]" : options.bind;
    fmt::print("http://{}:{}{}\n", host, port, prefix);
    std::fflush(stdout);

    std::atomic<bool> finished{false};
    std::thread waiter([&] {
        // Wakes now and then so that it also ends when listening ended by itself.
        while (!finished) {
            if (os::wait_for_stop_signal(std::chrono::milliseconds(200))) {
                // stop() has no effect until the server runs; repeat it until listening ends.
                while (!finished) {
                    server.stop();
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
        }
    });
    const bool listened = server.listen_after_bind();
    finished = true;
    waiter.join();
    std::fflush(stdout);
    os::stopped_cleanly();
    return listened ? kExitOk : kExitFailure;
}

} // namespace orvane::publish
