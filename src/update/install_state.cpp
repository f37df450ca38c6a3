/*
 * Keeps the record of one installation as JSON in the state folder inside the game folder. The two
 * field tables drive reading, while state_text writes the same keys by hand, so a new or renamed
 * member has to change in both places. save_state makes the folder, renders the text and swaps the
 * file in; load_state reads it back and turns a failed read or parse into an empty state.
 */
#include "update/install_state.hpp"

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "platform/fs.hpp"

namespace orvane {

template <>
struct json::Record<Known> {
    static constexpr std::string_view name = "Known";
    static constexpr Field fields[] = {
        field<&Known::size>("size"),
        field<&Known::mtime>("mtime"),
        field<&Known::sha256>("sha256"),
    };
};

template <>
struct json::Record<LocalState> {
    static constexpr std::string_view name = "LocalState";
    static constexpr Field fields[] = {
        field<&LocalState::serial>("serial", Presence::defaulted),
        field<&LocalState::client_version>("client_version"),
        field<&LocalState::game_exe>("game_exe"),
        field<&LocalState::files>("files", Presence::defaulted),
        field<&LocalState::run_at>("run_at", Presence::defaulted),
    };
};

Result<std::filesystem::path> make_state_dir(const std::filesystem::path& game_dir)
{
    if (auto created = platform::create_dirs(game_dir); !created) {
        return io_failure_at(created.error(), platform::utf8_of(game_dir));
    }
    std::filesystem::path dir = game_dir / kStateDir;
    // The game folder has to exist by now, as this one is created inside it.
    if (auto created = platform::create_real_dir(dir); !created) {
        return io_failure_at(created.error(), platform::utf8_of(dir));
    }
    return dir;
}

LocalState load_state(const std::filesystem::path& game_dir)
{
    // Read and parsed in one buffer: the text is only needed until it is parsed, and
    // the failure message is not used.
    auto text = platform::read_file(game_dir / kStateDir / "state.json", json::kInPlaceRoom);
    if (!text) {
        return {};
    }
    // A record takes about 130 bytes ("path":{"size":...,"mtime":...,"sha256":"..."}); room
    // for all of them up front saves growing the map a dozen times.
    LocalState empty;
    // A text of 12,800 bytes reserves room for 100 entries; one under 128 bytes reserves none, and
    // the map grows as it fills.
    empty.files.reserve(text->size() / 128);
    auto state = json::read_in_place<LocalState>(*text, std::move(empty));
    if (!state) {
        return {};
    }
    return std::move(*state);
}

std::string state_text(const LocalState& state)
{
    std::string out;
    // Roughly what one entry takes, so large states are written without regrowing.
    out.reserve(128 + state.files.size() * 160);
    json::CompactWriter w(out);
    w.begin_object().key("serial").u64(state.serial).key("client_version");
    state.client_version ? w.string(*state.client_version) : w.null();
    w.key("game_exe");
    state.game_exe ? w.string(*state.game_exe) : w.null();
    // Zero is left out: the field table marks run_at as defaulted, so such a text reads back with
    // the member's initial 0.
    if (state.run_at != 0) {
        w.key("run_at").u64(state.run_at);
    }
    w.key("files").begin_object();
    // The map has no fixed order, so two equal states can give different text; compare the states,
    // not their JSON.
    for (const auto& [path, known] : state.files) {
        w.key(path).begin_object();
        w.key("size").u64(known.size).key("mtime").u64(known.mtime).key("sha256").string(known.sha256);
        w.end_object();
    }
    w.end_object().end_object();
    return out;
}

Result<void> save_state(const LocalState& state, const std::filesystem::path& game_dir)
{
    auto dir = make_state_dir(game_dir);
    if (!dir) {
        return tl::unexpected(std::move(dir.error()));
    }
    // The temporary file sits beside its target, so the rename stays within one file system.
    if (auto saved = platform::replace_file(*dir / "state.json", *dir / "state.json.tmp",
                                            state_text(state), platform::Durability::flushed);
        !saved) {
        return io_failure_at(saved.error(), platform::utf8_of(*dir / "state.json"));
    }
    return {};
}

} // namespace orvane
