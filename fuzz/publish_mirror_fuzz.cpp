// The publisher's check of a mirror: the manifest and the patch index it reads before
// anything else. The input is a payload, which the target signs with the key the check
// is given (so the check gets past the signature), and after the separator "#index#"
// the patch index of that release; every object is missing.
#include "check.hpp"
#include "deltas.hpp"
#include "layout.hpp"
#include "support.hpp"
#include "update/manifest_rules.hpp"

namespace {

using namespace orvane;

class MemoryMirror final : public publish::MirrorReader {
public:
    MemoryMirror(std::string manifest, std::string_view index) : m_manifest(std::move(manifest)), m_index(index) {}

    tl::expected<std::string, publish::ReadProblem> manifest(std::string_view name,
                                                             std::size_t max_size) override
    {
        if (name != publish::kManifestName) {
            return tl::unexpected(publish::ReadProblem{publish::ReadProblem::Kind::missing, "404"});
        }
        if (m_manifest.size() > max_size) {
            return tl::unexpected(publish::ReadProblem{publish::ReadProblem::Kind::failed, "too large"});
        }
        return m_manifest;
    }

    tl::expected<void, publish::ReadProblem> object(std::string_view relative,
                                                    const publish::ChunkSink& sink) override
    {
        if (!relative.starts_with("deltas/")) {
            return tl::unexpected(publish::ReadProblem{publish::ReadProblem::Kind::missing, "404"});
        }
        // Delivered in pieces, as a mirror sends it.
        std::string_view rest = m_index;
        while (!rest.empty()) {
            const std::size_t piece = std::min<std::size_t>(rest.size(), 4096);
            if (!sink(std::as_bytes(std::span(rest.data(), piece)))) {
                break;
            }
            rest.remove_prefix(piece);
        }
        return {};
    }

    unsigned parallelism() const override { return 1; }

private:
    std::string m_manifest;
    std::string_view m_index;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto parts = fuzz::split(fuzz::text(data, size), "#index#", 2);
    MemoryMirror mirror(test::make_envelope(parts[0], fuzz::key()), parts[1]);
    const publish::CheckReport report = publish::check_mirror(mirror, fuzz::key().public_key);
    if (report.files > kMaxManifestFiles) {
        fuzz::broken("the check accepted a manifest with too many files");
    }
    return 0;
}
