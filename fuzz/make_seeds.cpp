// Writes the seed corpus of every target into the folder given (fuzz/corpus in the
// repository): small, valid inputs of each format, the way the tests' fixtures make
// them, so that the fuzzer starts from inputs that get deep into each reader. The
// signed ones use the targets' fixed key; run it again when a format changes.
#include "base/crypto.hpp"
#include "base/gzip.hpp"
#include "base/zstd_patch.hpp"
#include "patch_base.hpp"
#include "support.hpp"

#include <fstream>
#include <iostream>

namespace {

using namespace orvane;
namespace fs = std::filesystem;

// Set once by main from the command line; it has to be set before the first seed() call, which
// builds its paths from it.
fs::path g_root;

// Each seed is one file, named target/name under g_root. Running again overwrites a seed of the
// same name and leaves other files in the folder alone.
void seed(std::string_view target, std::string_view name, std::string_view bytes)
{
    const fs::path dir = g_root / target;
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string hash(std::string_view content) { return crypto::sha256_hex(content); }

// Unsigned payload text. The sizes are written by hand and must match the strings hashed beside
// them: "game" is 4 bytes, "north" 5, "launcher" 8. Change a string and its size has to follow.
std::string manifest(bool launcher, bool gz)
{
    std::string files = R"([{"path":"game.exe","sha256":")" + hash("game") + R"(","size":4,"gz":null},)" +
                        R"({"path":"data/maps/north.map","sha256":")" + hash("north") + R"(","size":5,"gz":)" +
                        (gz ? "25" : "null") + "}]";
    std::string out = R"({"schema":2,"serial":7,"client":{"version":"1.4.0","build":12},"game_exe":"game.exe",)";
    out += launcher ? R"("launcher":{"version":"1.2.0","sha256":")" + hash("launcher") + R"(","size":8,"gz":null},)"
                    : R"("launcher":null,)";
    return out + R"("files":)" + files + "}";
}

std::string patch(std::string_view updated)
{
    const std::string& base = fuzz::patch_base();
    std::string out;
    auto made = zstd::make_patch(std::as_bytes(std::span(base.data(), base.size())),
                                 std::as_bytes(std::span(updated.data(), updated.size())), 3, 1 << 20,
                                 [&](std::span<const std::byte> piece) {
                                     out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                                     return true;
                                 });
    if (!made || !*made) {
        std::cerr << "cannot make a patch\n";
        std::exit(1);
    }
    // The target reads the output size from the first two bytes.
    const std::string size{static_cast<char>(updated.size() >> 8), static_cast<char>(updated.size() & 0xff)};
    // Big-endian, so 9000 bytes become 0x23 0x28. Two bytes hold at most 65535, which is the
    // longest `updated` this header can describe.
    return size + out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: make_seeds <corpus folder>\n";
        return 64;
    }
    g_root = argv[1];
    const std::string plain = manifest(false, false);
    const std::string full = manifest(true, true);

    // The envelope target decodes with the public half of this same key; signed with another,
    // these seeds would stop at the signature and not reach the payload rules.
    seed("envelope", "plain", test::make_envelope(plain, fuzz::key()));
    seed("envelope", "launcher_gz", test::make_envelope(full, fuzz::key()));
    // The manifest's values in the order manifest() writes them, as nested arrays without member
    // names.
    seed("envelope", "array_form",
         test::make_envelope(R"([2,3,["1.0"],"g.exe",null,[["g.exe",")" + hash("g") + R"(",1,null]]])", fuzz::key()));
    seed("signed_manifest", "plain", plain);
    seed("signed_manifest", "launcher_gz", full);
    seed("signed_manifest", "duplicate_case",
         R"({"schema":2,"serial":1,"client":{"version":"1"},"game_exe":"a","launcher":null,"files":[)"
         R"({"path":"a","sha256":")" + hash("a") + R"(","size":1,"gz":null},{"path":"A","sha256":")" + hash("a") +
             R"(","size":1,"gz":null}]})");

    for (std::string_view path : {"game.exe", "data/maps/north.map", "a/b/c/d.txt", "Data/Äpfel.pak", "x.y.z"}) {
        // A path holds slashes, so the seed is named by its first component and its byte length:
        // "data/maps/north.map" becomes data_19, "game.exe" game.exe_8. Two paths that agree in
        // both would overwrite each other.
        seed("manifest_path", std::string(path.substr(0, path.find('/'))) + "_" + std::to_string(path.size()), path);
    }

    seed("settings", "full", R"({"game_dir":"/home/player/Games/Taldrenor","lang":"en","max_serial":42})");
    seed("settings", "indented", "{\n  \"game_dir\": null,\n  \"lang\": \"es\",\n  \"max_serial\": 0\n}");
    seed("settings", "download_limit", R"({"game_dir":null,"lang":"es","max_serial":3,"download_limit":5000000})");
    // The serial is 2^64 - 1, the largest an unsigned 64-bit integer holds.
    seed("settings", "array_form", R"(["C:\\Juegos\\Taldrenor","es",18446744073709551615])");

    // The first mtime is above 2^53 and odd, so a reader that passed it through a double would
    // change it.
    seed("install_state", "two_files",
         R"({"serial":7,"client_version":"1.4.0","game_exe":"game.exe","files":{"game.exe":{"size":4,"mtime":)"
         R"(1700000000123456789,"sha256":")" + hash("game") + R"("},"data/x.pak":{"size":0,"mtime":0,"sha256":""}}})");
    seed("install_state", "empty", R"({"serial":0,"client_version":null,"game_exe":null,"files":{}})");

    // The entries differ in what they leave out: the first has all four members, the second no
    // summary, the third no url, the last neither.
    seed("news", "three", R"([{"date":"2026-12-01","title":"Winter patch","summary":"Snow in the north.","url":"/news/1"},)"
                          R"({"date":"2026-11-20","title":"Servers","url":"https://orvane.test/status"},)"
                          R"({"date":"2026-11-02","title":"Event","summary":"x"},{"date":"4","title":"d"}])");
    seed("news", "outside_link", R"([{"date":"1","title":"a","url":"https://elsewhere.test/x"}])");

    const std::string from = hash("old");
    const std::string to = hash("new");
    seed("patch_index", "two", "[{\"from\":\"" + from + "\",\"to\":\"" + to + "\",\"size\":120},{\"from\":\"" + to +
                                   "\",\"to\":\"" + from + "\",\"size\":7,\"extra\":[1,{}]}]");
    seed("patch_index", "empty", "[]");

    seed("game_options", "display",
         R"({"window":{"width":1280,"height":720,"fullscreen":false,"title":"T"},"display":{"stretch":true,)"
         R"("fps_limit":60,"vsync":true,"capture_mouse":false},"zeta":[1,2.5,-3,"x",null,{"k":true}]})");
    // Valid JSON with the wrong types under known names, a repeated member, and a number beyond
    // the range of a double.
    seed("game_options", "other_shapes", R"({"window":5,"display":[true],"keep":null,"keep":1e400})");

    std::string text;
    for (int i = 0; i < 300; ++i) {
        text += "line " + std::to_string(i) + " of the north map\n";
    }
    const std::string gz = gzip::compress(text);
    // The four leading bytes are the target's cap and piece sizes: here a cap of 0x4000 = 16384,
    // 65 bytes in and 17 out at a time. The text is 7690 bytes, so it fits. The explicit length 4
    // keeps the zero bytes, at which a plain C string would end.
    seed("gzip", "text", std::string("\x40\x00\x40\x10", 4) + gz);
    // A cap of 32 bytes, far below the 7690 the member expands to, so this one exercises the
    // refusal; input goes in 4 bytes at a time and comes out 1 at a time.
    seed("gzip", "small_cap", std::string("\x00\x20\x03\x00", 4) + gz);
    seed("gzip", "empty_member", std::string("\x00\x10\xff\x3f", 4) + gzip::compress(""));

    std::string updated = fuzz::patch_base();
    // The replacement is also 20 bytes long, so what follows keeps its offset; only the ending
    // below makes the result longer. The base must have at least 4000 bytes, or replace throws.
    updated.replace(4000, 20, "a patched stretch!!!");
    updated += "and a new ending";
    seed("zstd_patch", "small_change", patch(updated));
    seed("zstd_patch", "shorter", patch(fuzz::patch_base().substr(100, 9000)));

    seed("base64_ed25519", "base64", std::string("\x00", 1) + crypto::base64_encode("Taldrenor manifest"));
    seed("base64_ed25519", "base64_padding", std::string("\x00", 1) + "QQ==");
    // Mode 1 XORs the 96 bytes into the fixed key and a real signature of the message; zeros
    // change neither, so the signature stays valid.
    seed("base64_ed25519", "good_signature", std::string("\x01") + std::string(96, '\0') + plain);
    // Mode 3 also adds the group order to S. That gives the same curve point, so only a range
    // check on S tells the two signatures apart.
    seed("base64_ed25519", "s_plus_order", std::string("\x03") + std::string(96, '\0') + "message");
    // The identity point as R, a small-order point that plain Ed25519 libraries accept.
    std::string identity(96, '\0');
    identity[0] = 1;
    identity[32] = 1;
    // Mode 5 takes the bytes as they are: key and R both encode the identity and S stays zero, so
    // the verification equation holds for whatever message follows.
    seed("base64_ed25519", "identity_key_and_r", std::string("\x05") + identity + "message");

    // Two documents in one input, split by the marker; the index entry leads from one of the
    // manifest's files to the other by their hashes.
    seed("publish_mirror", "with_index", plain + "#index#[{\"from\":\"" + hash("north") + "\",\"to\":\"" + hash("game") +
                                             "\",\"size\":9}]");
    seed("publish_mirror", "no_index", full);
    return 0;
}
