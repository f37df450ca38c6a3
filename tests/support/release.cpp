#include "support/release.hpp"

#include "base/crypto.hpp"
#include "base/gzip.hpp"
#include "base/json_write.hpp"


namespace orvane::test {

std::string gzip(std::string_view data) { return gzip::compress(data); }

namespace {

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

std::string object_path(const std::string& base, const std::string& data, bool compress)
{
    const std::string hash = crypto::sha256_hex(data);
    return base + "/objects/" + hash.substr(0, 2) + "/" + hash + (compress ? ".gz" : "");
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
    w.key("files").begin_array();
    for (const auto& [path, data] : files) {
        entry(w, data, compressed.contains(path), &path);
        w.end_object();
    }
    w.end_array().end_object();
    return out;
}

void Release::publish(FixtureServer& server, const std::string& base, const SigningKey& key) const
{
    server.serve(base + "/manifest.json", make_envelope(manifest(), key));
    for (const auto& [path, data] : files) {
        const bool compress = compressed.contains(path);
        server.serve(object_path(base, data, compress), compress ? gzip(data) : data);
    }
    if (launcher) {
        server.serve(object_path(base, launcher->second, false), launcher->second);
    }
}

} // namespace orvane::test
