/*
 * Turns a parsed manifest into JSON text: the full document, and a short summary for people to
 * read. envelope_json wraps a finished document with its signature and treats both as opaque
 * bytes, so a document must not be rendered again between signing and wrapping. Each function
 * builds and returns its own string.
 */
#include "manifest_json.hpp"

#include "base/crypto.hpp"
#include "base/json_write.hpp"
#include "base/utc_time.hpp"

namespace orvane::publish {
namespace {

// Expects the caller to have opened the object and to close it afterwards. An absent gz writes no
// member, while a gz of 0 is still written.
template <class Object> void write_object_fields(json::CompactWriter& w, const Object& object)
{
    w.key("sha256").string(object.sha256).key("size").u64(object.size);
    if (object.gz) {
        w.key("gz").u64(*object.gz);
    }
}

void write_client(json::CompactWriter& w, const ClientInfo& client)
{
    w.begin_object()
        .key("version")
        .string(client.version)
        .key("build")
        .u64(client.build)
        .end_object();
}

} // namespace

std::string manifest_json(const Manifest& manifest)
{
    std::string out;
    // An estimate that saves reallocations, not a limit: 1000 files reserve 140128 bytes, and
    // longer entries simply grow the string.
    out.reserve(128 + manifest.files.size() * 140);
    json::CompactWriter w(out);
    w.begin_object()
        .key("schema")
        .u64(manifest.schema)
        .key("serial")
        .u64(manifest.serial)
        .key("client");
    write_client(w, manifest.client);
    w.key("game_exe").string(manifest.game_exe);
    if (manifest.launcher) {
        w.key("launcher").begin_object().key("version").string(manifest.launcher->version);
        write_object_fields(w, *manifest.launcher);
        w.end_object();
    }
    if (manifest.expires) {
        w.key("expires").u64(*manifest.expires);
    }
    if (manifest.available_at) {
        w.key("available_at").u64(*manifest.available_at);
    }
    // From here the array is written by hand into the string that w appends to, to get one entry
    // per line. The text after the loop therefore closes both the array and the outer object, and
    // w gets no end_object call.
    w.key("files");
    out += "[\n";
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const FileEntry& entry = manifest.files[i];
        // The separator precedes every entry but the first, so there is no trailing comma; with no
        // files the array holds only line breaks.
        if (i > 0) {
            out += ",\n";
        }
        json::CompactWriter e(out);
        e.begin_object().key("path").string(entry.path);
        write_object_fields(e, entry);
        e.end_object();
    }
    out += "\n]}\n";
    return out;
}

// Base64 carries the payload's line breaks and quotes unchanged, so decoding gives back the very
// bytes the signature covers.
std::string envelope_json(std::string_view payload, std::string_view signature)
{
    std::string out;
    json::CompactWriter w(out);
    w.begin_object()
        .key("payload")
        .string(crypto::base64_encode(payload))
        .key("signature")
        .string(crypto::base64_encode(signature))
        .end_object();
    out += '\n';
    return out;
}

std::string manifest_summary_json(const Manifest& manifest)
{
    std::string out;
    json::CompactWriter w(out);
    w.begin_object().key("serial").u64(manifest.serial).key("client");
    write_client(w, manifest.client);
    w.key("game_exe").string(manifest.game_exe).key("files").u64(manifest.files.size());
    // launcher and expires appear even when unset, as null, whereas available_at is left out.
    // Times are formatted as text here but stay plain numbers in manifest_json.
    w.key("launcher");
    if (manifest.launcher) {
        const LauncherInfo& l = *manifest.launcher;
        w.begin_object().key("version").string(l.version).key("sha256").string(l.sha256);
        w.key("size").u64(l.size).key("gz");
        if (l.gz) {
            w.u64(*l.gz);
        } else {
            w.null();
        }
        w.end_object();
    } else {
        w.null();
    }
    w.key("expires");
    if (manifest.expires) {
        w.string(utc::format(static_cast<std::int64_t>(*manifest.expires)));
    } else {
        w.null();
    }
    if (manifest.available_at) {
        w.key("available_at").string(utc::format(static_cast<std::int64_t>(*manifest.available_at)));
    }
    w.end_object();
    return out;
}

} // namespace orvane::publish
