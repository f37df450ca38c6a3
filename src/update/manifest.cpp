#include "update/manifest.hpp"

#include "base/crypto.hpp"
#include "base/json_read.hpp"
#include "update/manifest_rules.hpp"

#include <future>
#include <system_error>

namespace orvane {
namespace {

/// From this payload size on, the signature is checked on a thread of its own while
/// the payload is read.
constexpr std::size_t kVerifyAlongside = 512 * 1024;

/// The envelope's two members, left where they stand in its text.
struct Envelope {
    std::string_view payload;
    std::string_view signature;
};

/// The whitespace a signature may carry at its ends (and nowhere else).
constexpr std::string_view kSignatureTrim = " \t\n\r\f";

std::string_view trim(std::string_view text, std::string_view chars)
{
    const std::size_t first = text.find_first_not_of(chars);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

std::uint32_t version_part(std::string_view part) noexcept
{
    if (!part.empty() && part.front() == '+') {
        part.remove_prefix(1);
    }
    if (part.empty()) {
        return 0;
    }
    std::uint64_t value = 0;
    for (const char c : part) {
        if (c < '0' || c > '9') {
            return 0;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) {
            return 0;
        }
    }
    return static_cast<std::uint32_t>(value);
}

} // namespace

template <>
struct json::Record<Envelope> {
    static constexpr std::string_view name = "Envelope";
    static constexpr Field fields[] = {
        field<&Envelope::payload>("payload"),
        field<&Envelope::signature>("signature"),
    };
};

template <>
struct json::Record<ClientInfo> {
    static constexpr std::string_view name = "ClientInfo";
    static constexpr Field fields[] = {
        field<&ClientInfo::version>("version"),
        field<&ClientInfo::build>("build", Presence::defaulted),
    };
};

template <>
struct json::Record<FileEntry> {
    static constexpr std::string_view name = "FileEntry";
    static constexpr Field fields[] = {
        field<&FileEntry::path>("path"),
        field<&FileEntry::sha256>("sha256"),
        field<&FileEntry::size>("size"),
        field<&FileEntry::gz>("gz"),
    };
};

template <>
struct json::Record<LauncherInfo> {
    static constexpr std::string_view name = "LauncherInfo";
    static constexpr Field fields[] = {
        field<&LauncherInfo::version>("version"),
        field<&LauncherInfo::sha256>("sha256"),
        field<&LauncherInfo::size>("size"),
        field<&LauncherInfo::gz>("gz"),
    };
};

template <>
struct json::Record<Manifest> {
    static constexpr std::string_view name = "Manifest";
    static constexpr Field fields[] = {
        field<&Manifest::schema>("schema"),
        field<&Manifest::serial>("serial"),
        field<&Manifest::client>("client"),
        field<&Manifest::game_exe>("game_exe"),
        field<&Manifest::launcher>("launcher"),
        field<&Manifest::files>("files"),
        field<&Manifest::expires>("expires"),
        field<&Manifest::available_at>("available_at"),
    };
};

Version parse_version(std::string_view text) noexcept
{
    text = trim(text, " \t\n\r\f\v");
    std::uint32_t parts[3] = {0, 0, 0};
    for (std::uint32_t& part : parts) {
        const std::size_t dot = text.find('.');
        part = version_part(text.substr(0, dot));
        if (dot == std::string_view::npos) {
            break;
        }
        text.remove_prefix(dot + 1);
    }
    return {parts[0], parts[1], parts[2]};
}

Result<Manifest> decode_manifest(std::string_view envelope, const std::optional<PublicKey>& key)
{
    std::string bytes;
    bytes.reserve(envelope.size() + json::kInPlaceRoom);
    bytes.assign(envelope);
    return decode_manifest(std::move(bytes), key);
}

Result<Manifest> decode_manifest(std::string&& bytes, const std::optional<PublicKey>& key)
{
    if (!key) {
        return tl::unexpected(UpdateError::signature());
    }
    // Everything happens in the envelope's own memory: the members are read in place,
    // the payload is decoded over the envelope's text from its start, and the manifest
    // is read in place from there. Every problem before the manifest is read is the
    // same error.
    std::string text = std::move(bytes);
    auto envelope = json::read_in_place<Envelope>(text);
    if (!envelope) {
        return tl::unexpected(UpdateError::signature());
    }
    // The signature first: the payload's bytes may land over it.
    auto signature = crypto::base64_decode(trim(envelope->signature, kSignatureTrim));
    if (!signature || signature->size() != crypto::kSignatureSize) {
        return tl::unexpected(UpdateError::signature());
    }
    const auto length = crypto::base64_decode_into(envelope->payload, text.data());
    if (!length) {
        return tl::unexpected(UpdateError::signature());
    }
    text.resize(*length);

    // A reserve from the payload's length spares most of the vector's regrowth: an
    // entry takes well over 100 bytes of JSON.
    Manifest start;
    start.files.reserve(std::min<std::size_t>(text.size() / 128, kMaxManifestFiles));
    tl::expected<Manifest, json::ReadError> manifest = tl::unexpected(json::ReadError{});
    if (text.size() < kVerifyAlongside) {
        if (!crypto::ed25519_verify(text, *signature, *key)) {
            return tl::unexpected(UpdateError::signature());
        }
        manifest = json::read_in_place<Manifest>(text, std::move(start), kMaxManifestFiles);
    } else {
        // A large payload is read while another core checks its signature (the hash
        // over every byte is a third of the work). The reader is the one that takes
        // every outside text, envelope included, and what it made is dropped unless
        // the signature holds; nothing is validated or answered before that. It reads
        // a copy, as it changes the text it reads.
        std::string copy;
        copy.reserve(text.size() + json::kInPlaceRoom);
        copy.assign(text);
        const auto verify = [&] { return crypto::ed25519_verify(text, *signature, *key); };
        std::future<bool> verified;
        try {
            verified = std::async(std::launch::async, verify);
        } catch (const std::system_error&) {
            // No thread to spare: checked after the read instead.
        }
        manifest = json::read_in_place<Manifest>(copy, std::move(start), kMaxManifestFiles);
        if (!(verified.valid() ? verified.get() : verify())) {
            return tl::unexpected(UpdateError::signature());
        }
    }
    if (!manifest) {
        return tl::unexpected(UpdateError::manifest(std::move(manifest.error().message)));
    }
    if (auto broken = validate_manifest(*manifest)) {
        return tl::unexpected(UpdateError::manifest(std::move(*broken)));
    }
    return std::move(*manifest);
}

} // namespace orvane
