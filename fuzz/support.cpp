/*
 * Gives the fuzz targets their per-process state and helpers. The key and the scratch folder are
 * built on first use and shared by later inputs, so a target must overwrite what the previous
 * input left there. Set-up and write failures also end in broken(), whose abort skips static
 * destructors and so leaves the scratch folder on disk.
 */
#include "support.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace orvane::fuzz {
namespace {

struct Scratch {
    std::filesystem::path path;
    Scratch()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvane-fuzz-XXXXXX").string();
        // mkdtemp replaces the X's inside `pattern` itself, so `path` is taken from it only
        // afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) {
            broken("cannot make a scratch folder");
        }
        path = pattern;
    }
    ~Scratch()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

} // namespace

const test::SigningKey& key()
{
    static const test::SigningKey fixed = test::SigningKey::from_seed(0x5a);
    return fixed;
}

const std::filesystem::path& scratch()
{
    static const Scratch folder;
    return folder.path;
}

void put(const std::filesystem::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
        broken("cannot write the input into the scratch folder");
    }
}

std::vector<std::string_view> split(std::string_view input, std::string_view separator,
                                    std::size_t parts)
{
    std::vector<std::string_view> out;
    while (out.size() + 1 < parts) {
        // With two parts, "a#index#b#index#c" gives "a" and "b#index#c".
        const std::size_t at = input.find(separator);
        if (at == std::string_view::npos) {
            break;
        }
        out.push_back(input.substr(0, at));
        input.remove_prefix(at + separator.size());
    }
    out.push_back(input);
    // Pads with empty views when separators are missing, so callers may index every part
    // unchecked.
    out.resize(parts);
    return out;
}

void broken(std::string_view what)
{
    std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

} // namespace orvane::fuzz
