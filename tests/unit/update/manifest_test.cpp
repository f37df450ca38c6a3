/*
 * Follows a signed release from its envelope to a decoded Manifest, and checks which error comes
 * out when a step fails. An envelope holds a base64 payload and a base64 signature over the
 * decoded payload bytes. Trouble with the envelope or the signature gives one uniform signature
 * error, while faults in correctly signed content give a "manifest" error whose detail names the
 * problem. Most tests build a payload with manifest_json, wrap it with make_envelope and pass it
 * to decode. Expiry and version reading are tested at the end.
 */
#include "update/manifest.hpp"

#include "base/crypto.hpp"
#include "update/manifest_rules.hpp"
#include "support/signing.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using test::make_envelope;
using test::SigningKey;

// The key that decode expects. Tests that need a wrong key take seed 2.
const SigningKey kKey = SigningKey::from_seed(1);
const std::string kHash(64, 'a');

// The extra text goes in just before "files" and must end with its own comma, or be empty. Some
// tests cut this text at fixed offsets or expect exact error columns, so a change to the layout or
// to the default values breaks them.
std::string manifest_json(std::string_view files = R"([{"path":"game.exe","sha256":")" +
                                                   std::string(64, 'a') + R"(","size":3}])",
                          std::string_view extra = "")
{
    return std::string(R"({"schema":2,"serial":5,"client":{"version":"1.0.7","build":12},"game_exe":"game.exe",)") +
           std::string(extra) + R"("files":)" + std::string(files) + "}";
}

Result<Manifest> decode(std::string_view envelope) { return decode_manifest(envelope, kKey.public_key); }

TEST(DecodeManifest, AcceptsASignedRelease)
{
    // The second entry uses the array form, read as path, sha256, size, gz, so it ends with size 9
    // and gz 4. The launcher's null gz must read as no value.
    const std::string payload = manifest_json(
        R"([{"path":"game.exe","sha256":")" + kHash + R"(","size":3},["data/a.bin",")" + kHash + R"(",9,4]])",
        R"("launcher":{"version":"1.2.0","sha256":")" + kHash + R"(","size":77,"gz":null},)");
    auto manifest = decode(make_envelope(payload, kKey));
    ASSERT_TRUE(manifest) << manifest.error().detail();
    EXPECT_EQ(manifest->schema, 2U);
    EXPECT_EQ(manifest->serial, 5U);
    EXPECT_EQ(manifest->client.version, "1.0.7");
    EXPECT_EQ(manifest->client.build, 12U);
    EXPECT_EQ(manifest->game_exe, "game.exe");
    ASSERT_TRUE(manifest->launcher);
    EXPECT_EQ(manifest->launcher->size, 77U);
    EXPECT_FALSE(manifest->launcher->gz);
    ASSERT_EQ(manifest->files.size(), 2U);
    EXPECT_EQ(manifest->files[1].path, "data/a.bin");
    EXPECT_EQ(manifest->files[1].gz, std::optional<std::uint64_t>(4));
}

TEST(DecodeManifest, EnvelopeProblemsAreAllTheSignatureError)
{
    const std::string payload = manifest_json();
    const std::string b64 = crypto::base64_encode(payload);
    const std::string sig = crypto::base64_encode(kKey.sign(payload));
    std::string wrapped;
    // Breaks the base64 into lines of 76 characters. The "\\n" is a JSON escape, so the envelope
    // stays valid JSON and the line break appears only in the decoded string.
    for (std::size_t i = 0; i < b64.size(); i += 76) {
        wrapped += b64.substr(i, 76) + (i + 76 < b64.size() ? "\\n" : "");
    }
    // With 76 characters or fewer no break would be inserted, and the wrapped row would equal a
    // sound envelope.
    ASSERT_GT(b64.size(), 76U);
    std::string unpadded = b64;
    while (unpadded.back() == '=') {
        unpadded.pop_back();
    }
    ASSERT_NE(unpadded, b64) << "pick a payload length that needs padding";
    // A space inside the signature is refused, while whitespace around it is trimmed, as the
    // accepted rows below show.
    const std::string inner = sig.substr(0, 20) + " " + sig.substr(20);

    const std::string refused[] = {
        "not json",
        R"({"payload":")" + b64 + R"("})",
        R"({"signature":")" + sig + R"("})",
        R"({"payload":")" + b64 + R"(","signature":")" + sig + R"(","payload":")" + b64 + R"("})",
        R"({"payload":")" + b64 + R"(","signature":")" + sig + R"("} x)",
        R"({"payload":")" + wrapped + R"(","signature":")" + sig + R"("})",
        R"({"payload":")" + unpadded + R"(","signature":")" + sig + R"("})",
        R"({"payload":")" + b64 + R"(","signature":")" + inner + R"("})",
        R"({"payload":")" + b64 + R"(","signature":")" + sig.substr(4) + R"("})",
        R"({"payload":")" + b64 + R"(","signature":7})",
        R"({"payload":")" + crypto::base64_encode(payload + " ") + R"(","signature":")" + sig + R"("})",
        // Sound, but for a member nested far deeper than any envelope needs.
        R"({"payload":")" + b64 + R"(","signature":")" + sig + R"(","x":)" +
            std::string(100000, '[') + std::string(100000, ']') + "}",
    };
    // The whole error is compared, not just its code, so a caller cannot tell from the result
    // which part of the envelope was at fault.
    for (const auto& envelope : refused) {
        auto result = decode(envelope);
        ASSERT_FALSE(result) << envelope;
        EXPECT_EQ(result.error(), UpdateError::signature()) << envelope;
    }

    // Whitespace around the signature, unknown members, either member order and the two-element
    // array form, payload first, are all tolerated.
    const std::string accepted[] = {
        R"({"payload":")" + b64 + R"(","signature":")" + sig + R"(\n"})",
        R"({"payload":")" + b64 + R"(","signature":" \t\r\f)" + sig + R"(  "})",
        R"({"key_id":"k1","date":"2026-01-01","signature":")" + sig + R"(","payload":")" + b64 + R"("})",
        R"([")" + b64 + R"(",")" + sig + R"("])",
    };
    for (const auto& envelope : accepted) {
        EXPECT_TRUE(decode(envelope)) << envelope;
    }
}

TEST(DecodeManifest, OnlyTheBuiltInKeyIsAccepted)
{
    const std::string envelope = make_envelope(manifest_json(), kKey);
    EXPECT_EQ(decode_manifest(envelope, SigningKey::from_seed(2).public_key).error(), UpdateError::signature());
    // A build configured without a key refuses everything.
    EXPECT_EQ(decode_manifest(envelope, std::nullopt).error(), UpdateError::signature());
}

/// An envelope near 8 MiB of entries as short as the format allows: the file count is
/// held while the payload is read (on the path that checks the signature alongside),
/// so a forged one is the signature error and a signed one stops at the limit.
TEST(DecodeManifest, TheFileCountIsHeldWhileThePayloadIsRead)
{
    // Each entry takes 9 bytes, or 10 with its comma. The empty path and hash would fail
    // validation, so an error about the count shows that reading stopped before the entries were
    // judged.
    const auto tiny_entries = [](std::size_t count) {
        std::string files = "[";
        for (std::size_t i = 0; i < count; ++i) {
            files += i == 0 ? R"(["","",0])" : R"(,["","",0])";
        }
        return manifest_json(files + "]");
    };
    const std::string signed_too_many = make_envelope(tiny_entries(kMaxManifestFiles + 1), kKey);
    auto refused = decode(signed_too_many);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "manifest");
    // This wording comes from the reader; validation would say "file count" instead. The column is
    // left out of the comparison.
    EXPECT_TRUE(refused.error().detail().starts_with(
        "the manifest is malformed: invalid length: more than 100000 elements at line 1 column "))
        << refused.error().detail();

    // 560000 entries of 10 bytes make about 5.6 million bytes, which base64 grows by a third to
    // about 7.47 million, just over the 7 MiB (7340032) asserted below.
    const std::string forged = make_envelope(tiny_entries(560'000), SigningKey::from_seed(2));
    ASSERT_GT(forged.size(), 7U << 20);
    EXPECT_EQ(decode(forged).error(), UpdateError::signature());
}

TEST(DecodeManifest, SignedContentProblemsAreTheManifestError)
{
    struct Row {
        std::string payload;
        std::string detail;
    };
    // Columns count from 1. In the second row the first 21 characters end at the colon after
    // "serial", so "-1" replaces the 5 and fills columns 22 and 23, the last being the one
    // reported. In the last row the two escapes take 12 characters but decode to 2, so counting
    // decoded text would give column 39 instead of 49.
    const Row rows[] = {
        {"{\"schema\":2,\n\"serial\":", "the manifest is malformed: expected value at line 2 column 10"},
        {manifest_json().substr(0, 21) + "-1" + manifest_json().substr(22),
         "the manifest is malformed: invalid value: integer `-1`, expected u64 at line 1 column 23"},
        {manifest_json(R"([{"path":"game.exe","sha256":")" + kHash + R"(","size":1.5}])"),
         "the manifest is malformed: invalid type: floating point `1.5`, expected u64 at line 1 column 199"},
        {R"({"schema":2,"serial":1,"client":{"build":1},"game_exe":"g","files":[]})",
         "the manifest is malformed: missing field `version` at line 1 column 43"},
        {manifest_json(R"([])"), "the manifest is malformed: file count"},
        // Escapes before the fault: the position counts the text as signed.
        {R"({"schema":2,"game_exe":"\u0067\u0067","serial":-1})",
         "the manifest is malformed: invalid value: integer `-1`, expected u64 at line 1 column 49"},
    };
    for (const Row& row : rows) {
        auto result = decode(make_envelope(row.payload, kKey));
        ASSERT_FALSE(result) << row.payload;
        EXPECT_EQ(result.error().code(), "manifest");
        EXPECT_EQ(result.error().detail(), row.detail);
    }
}

TEST(DecodeManifest, ALargeReleaseIsHeldToTheSameSignatureAndRules)
{
    // Over half a megabyte of payload, which is read while its signature is checked.
    std::string files = R"([{"path":"game.exe","sha256":")" + kHash + R"(","size":3})";
    // Together with game.exe this makes 6001 entries, the last being data/f5999.bin with size
    // 5999. The sizes differ so that an entry lost or shifted would show.
    for (int i = 0; i < 6000; ++i) {
        files += R"(,{"path":"data/f)" + std::to_string(i) + R"(.bin","sha256":")" + kHash +
                 R"(","size":)" + std::to_string(i) + "}";
    }
    files += "]";
    const std::string payload = manifest_json(files);
    // Keeps the test on the path for large payloads; a shorter entry format could otherwise shrink
    // the text unnoticed.
    ASSERT_GT(payload.size(), 600'000U);

    auto manifest = decode(make_envelope(payload, kKey));
    ASSERT_TRUE(manifest) << manifest.error().detail();
    ASSERT_EQ(manifest->files.size(), 6001U);
    EXPECT_EQ(manifest->files.back().path, "data/f5999.bin");
    EXPECT_EQ(manifest->files.back().size, 5999U);

    // The manifest itself is sound here, so only the mismatch between the signing key and the
    // expected key can cause the refusal.
    const SigningKey other = SigningKey::from_seed(2);
    EXPECT_EQ(decode_manifest(make_envelope(payload, kKey), other.public_key).error(),
              UpdateError::signature());
    // Unsigned content is never described, however broken.
    const std::string broken = manifest_json(files + ",");
    EXPECT_EQ(decode(make_envelope(broken, other)).error(), UpdateError::signature());
    // Drops the closing bracket to append one more entry. DATA/F7.bin equals data/f7.bin when case
    // is ignored, so the text parses well and fails only at the duplicate rule.
    const std::string duplicate = manifest_json(files.substr(0, files.size() - 1) +
                                                R"(,{"path":"DATA/F7.bin","sha256":")" + kHash +
                                                R"(","size":1}])");
    EXPECT_EQ(decode(make_envelope(duplicate, other)).error(), UpdateError::signature());
    // Signed, it is the manifest error it always was.
    EXPECT_EQ(decode(make_envelope(broken, kKey)).error().code(), "manifest");
    EXPECT_EQ(decode(make_envelope(duplicate, kKey)).error().detail(),
              "the manifest is malformed: duplicate DATA/F7.bin");
}

TEST(DecodeManifest, OptionalMembersMayBeAbsentOrNull)
{
    // An absent launcher and a null one must decode alike. The same payload also shows that a
    // missing build reads as 0, that a size of 0 is allowed, and that game_exe matches its entry
    // regardless of case.
    for (std::string_view launcher : {"", R"("launcher":null,)"}) {
        auto m = decode(make_envelope(
            R"({"schema":2,"serial":1,"client":{"version":"v"},)" + std::string(launcher) +
                R"("game_exe":"GAME.EXE","files":[{"path":"game.exe","sha256":")" + kHash + R"(","size":0,"gz":null}]})",
            kKey));
        ASSERT_TRUE(m) << m.error().detail();
        EXPECT_FALSE(m->launcher);
        EXPECT_EQ(m->client.build, 0U);
        EXPECT_FALSE(m->files[0].gz);
    }
}

/// The expiry is one spelling only: whole seconds since 1970, as an integer.
TEST(DecodeManifest, ExpiresIsReadStrictly)
{
    struct Row {
        std::string member;
        std::optional<std::uint64_t> expires; // nothing: refused
    };
    const Row rows[] = {
        {"", std::nullopt},
        {R"("expires":1797000000,)", 1797000000},
        {R"("expires":0,)", 0},
        {R"("expires":253402300799,)", 253402300799},                      // 9999-12-31T23:59:59Z
        {R"("expires":null,)", std::nullopt},                               // as absent
        {R"("expires":253402300800,)", std::nullopt},                       // no year 10000
        {R"("expires":18446744073709551616,)", std::nullopt},               // past 64 bits
        {R"("expires":-60,)", std::nullopt},
        {R"("expires":1797000000.5,)", std::nullopt},
        {R"("expires":1.797e9,)", std::nullopt},
        {R"("expires":"2026-12-10T00:00:00Z",)", std::nullopt},
        {R"("expires":"1797000000",)", std::nullopt},
        {R"("expires":1797000000,"expires":1797000000,)", std::nullopt},
    };
    for (const Row& row : rows) {
        // An empty expires in a row can mean two things: the member is absent or null and the
        // manifest decodes without an expiry, or the value is refused. This flag tells them apart.
        // Repeating the member is refused even when both values agree.
        const bool absent = row.member.empty() || row.member.find("null") != std::string::npos;
        auto m = decode(make_envelope(manifest_json(R"([{"path":"game.exe","sha256":")" + kHash +
                                                        R"(","size":3}])",
                                                    row.member),
                                      kKey));
        if (row.expires || absent) {
            ASSERT_TRUE(m) << row.member << ": " << m.error().detail();
            EXPECT_EQ(m->expires, row.expires) << row.member;
        } else {
            ASSERT_FALSE(m) << row.member;
            EXPECT_EQ(m.error().code(), "manifest") << row.member;
        }
    }

    // Valid until the second it names, not in it.
    Manifest release;
    // Even the largest possible clock value does not expire a release that names no expiry.
    EXPECT_FALSE(has_expired(release, INT64_MAX)) << "no expiry";
    release.expires = 1797000000;
    EXPECT_FALSE(has_expired(release, 1796999999));
    EXPECT_TRUE(has_expired(release, 1797000000));
    // Converted to unsigned 64 bits, -1 would become 18446744073709551615 and lie past the expiry,
    // so a negative clock has to be handled before the comparison.
    EXPECT_FALSE(has_expired(release, -1)) << "a clock before 1970 reads nothing as expired";
}

TEST(Version, LenientReading)
{
    // Up to three dotted parts are read, and a part that is missing, not a number or beyond 32
    // bits becomes 0 without spoiling the others: "4294967296.1" gives 0.1.0. Outer spaces and a
    // single plus sign are accepted, "++1" is not, and a fourth part is ignored.
    const std::pair<std::string_view, Version> rows[] = {
        {"1.1.0", {1, 1, 0}},      {"1.2", {1, 2, 0}},          {"2.x.1", {2, 0, 1}},
        {"2.0.0-beta", {2, 0, 0}}, {"beta", {0, 0, 0}},         {" +3.+4.5 ", {3, 4, 5}},
        {"1.2.3.beta", {1, 2, 3}},    {"4294967296.1", {0, 1, 0}}, {"4294967295", {4294967295U, 0, 0}},
        {"", {0, 0, 0}},           {"1..2", {1, 0, 2}},         {"++1", {0, 0, 0}},
    };
    for (const auto& [text, version] : rows) {
        EXPECT_EQ(parse_version(text), version) << text;
    }
    EXPECT_LT(parse_version("1.1.0"), parse_version("1.2"));
    EXPECT_LT(parse_version("1.9.9"), parse_version("2"));
}

} // namespace
} // namespace orvane
