#include "update/manifest.hpp"

#include "base/crypto.hpp"
#include "base/json_read.hpp"
#include "update/manifest_rules.hpp"

namespace orvane {
namespace {

struct Envelope {
    std::string payload;
    std::string signature;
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
    std::string payload;
    std::string signature;
    {
        // Every problem with the envelope is the same error, so it is read in place;
        // the payload is the only large thing taken from it.
        std::string text = std::move(bytes);
        auto envelope = json::read_in_place<Envelope>(text);
        if (!envelope) {
            return tl::unexpected(UpdateError::signature());
        }
        payload = std::move(envelope->payload);
        signature = std::move(envelope->signature);
    }

    auto message = crypto::base64_decode(payload);
    // The encoded payload is the largest buffer alive; let it go before parsing.
    std::string().swap(payload);
    if (!message) {
        return tl::unexpected(UpdateError::signature());
    }
    auto signature_bytes = crypto::base64_decode(trim(signature, kSignatureTrim));
    if (!signature_bytes || signature_bytes->size() != crypto::kSignatureSize) {
        return tl::unexpected(UpdateError::signature());
    }
    if (!crypto::ed25519_verify(*message, *signature_bytes, *key)) {
        return tl::unexpected(UpdateError::signature());
    }

    auto manifest = json::read<Manifest>(*message);
    if (!manifest) {
        return tl::unexpected(UpdateError::manifest(std::move(manifest.error().message)));
    }
    if (auto broken = validate_manifest(*manifest)) {
        return tl::unexpected(UpdateError::manifest(std::move(*broken)));
    }
    return std::move(*manifest);
}

} // namespace orvane
