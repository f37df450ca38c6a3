/*
 * Turns a release held in memory into the contents of a mirror: a signed manifest envelope and
 * objects named by their hash. One function builds the list of paths and bytes, and both serving
 * it and writing it to disk go through that list, so the two forms agree.
 */
#include "support/release.hpp"

#include "base/crypto.hpp"
#include "base/gzip.hpp"
#include "base/json_write.hpp"
#include "support/temp_dir.hpp"

#include <utility>
#include <vector>

namespace orvane::test {

std::string gzip(std::string_view data) { return gzip::compress(data); }

namespace {

// Leaves the JSON object open; the caller must end it. Hash and size describe the uncompressed
// data, while "gz" is the length of the compressed form.
void entry(json::CompactWriter& w, const std::string& data, bool compress, const std::string* path)
{
    w.begin_object();
    if (path != nullptr) {
        w.key("path").string(*path);
    }
    w.key("sha256").string(crypto::sha256_hex(data)).key("size").u64(data.size());
    if (compress) {
        w.key("gz").u64(gzip(data).size());
    }
}

std::string object_path(const std::string& data, bool compress)
{
    const std::string hash = crypto::sha256_hex(data);
    // The hash is of the uncompressed data even for a ".gz" object. A hash beginning "ab12" gives
    // "objects/ab/ab12...", with the first two digits repeated in the name.
    return "objects/" + hash.substr(0, 2) + "/" + hash + (compress ? ".gz" : "");
}

/// What a mirror of `release` holds: paths relative to its base, and their bytes.
std::vector<std::pair<std::string, std::string>> mirror_content(const Release& release,
                                                                const SigningKey& key)
{
    std::vector<std::pair<std::string, std::string>> out;
    out.emplace_back(release.next ? "manifest.next.json" : "manifest.json",
                     make_envelope(release.manifest(), key));
    for (const auto& [path, data] : release.files) {
        // Only the presence of the key counts; the mapped bool is not read. manifest() tests the
        // same way, so the "gz" size and the stored object match.
        const bool compress = release.compressed.contains(path);
        out.emplace_back(object_path(data, compress), compress ? gzip(data) : data);
    }
    // The launcher is stored uncompressed, and its manifest entry has no "gz" size.
    if (release.launcher) {
        out.emplace_back(object_path(release.launcher->second, false), release.launcher->second);
    }
    return out;
}

} // namespace

std::string Release::manifest() const
{
    std::string out;
    json::CompactWriter w(out);
    w.begin_object().key("schema").u64(2).key("serial").u64(serial);
    w.key("client").begin_object().key("version").string(client_version).end_object();
    w.key("game_exe").string(game_exe);
    if (launcher) {
        w.key("launcher").begin_object().key("version").string(launcher->first);
        w.key("sha256").string(crypto::sha256_hex(launcher->second)).key("size").u64(launcher->second.size());
        w.end_object();
    }
    if (expires) {
        w.key("expires").u64(*expires);
    }
    if (available_at) {
        w.key("available_at").u64(*available_at);
    }
    w.key("files").begin_array();
    // The map iterates in path order, so the order in which files were added does not affect the
    // signed bytes.
    for (const auto& [path, data] : files) {
        entry(w, data, compressed.contains(path), &path);
        w.end_object();
    }
    w.end_array().end_object();
    return out;
}

void Release::publish(FixtureServer& server, const std::string& base, const SigningKey& key) const
{
    // The list is a temporary that lives for the whole loop, so its bytes can be moved out.
    for (auto& [path, bytes] : mirror_content(*this, key)) {
        server.serve(base + "/" + path, std::move(bytes));
    }
}

void Release::write_mirror(const std::filesystem::path& dir, const SigningKey& key) const
{
    for (const auto& [path, bytes] : mirror_content(*this, key)) {
        write(dir / path, bytes);
    }
}

} // namespace orvane::test
