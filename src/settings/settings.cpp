#include "settings/settings.hpp"

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/rate_limit.hpp"
#include "platform/dirs.hpp"
#include "platform/fs.hpp"

namespace orvane {
namespace {

/// The file's shape; the path stays text until it leaves the reader.
struct SettingsFile {
    std::optional<std::string> game_dir;
    std::string lang = "es";
    std::uint64_t max_serial = 0;
};

/// The speed limit, read apart from the rest: it came later than the members above,
/// and a damaged value of it must cost the player nothing but the limit.
struct LimitFile {
    std::optional<std::uint64_t> download_limit;
};

/// The limit stored in `text`; 0 (none) when it is absent, null, of the wrong type,
/// negative, fractional or beyond any real connection.
std::uint64_t read_download_limit(std::string_view text)
{
    auto file = json::read<LimitFile>(text);
    if (!file || !file->download_limit || *file->download_limit > kMaxRate) {
        return 0;
    }
    return *file->download_limit;
}

} // namespace

template <>
struct json::Record<SettingsFile> {
    static constexpr std::string_view name = "Settings";
    static constexpr Field fields[] = {
        field<&SettingsFile::game_dir>("game_dir"),
        field<&SettingsFile::lang>("lang", Presence::defaulted),
        field<&SettingsFile::max_serial>("max_serial", Presence::defaulted),
    };
};

template <>
struct json::Record<LimitFile> {
    static constexpr std::string_view name = "Settings";
    static constexpr Field fields[] = {field<&LimitFile::download_limit>("download_limit")};
};

Settings load_settings(const std::filesystem::path& data_dir)
{
    auto text = platform::read_file(data_dir / kSettingsFile);
    if (!text) {
        return {};
    }
    auto file = json::read<SettingsFile>(*text);
    if (!file) {
        return {};
    }
    Settings settings;
    if (file->game_dir) {
        // The file holds UTF-8; a path made from plain chars would read them in the
        // system's narrow code page on Windows.
        settings.game_dir = std::filesystem::path(std::u8string_view(
            reinterpret_cast<const char8_t*>(file->game_dir->data()), file->game_dir->size()));
    }
    settings.lang = std::move(file->lang);
    settings.max_serial = file->max_serial;
    settings.download_limit = read_download_limit(*text);
    return settings;
}

std::string settings_text(const Settings& settings)
{
    std::string out = "{\n  \"game_dir\": ";
    if (settings.game_dir) {
        const std::u8string text = settings.game_dir->u8string();
        json::append_string(out, std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    } else {
        out += "null";
    }
    out += ",\n  \"lang\": ";
    json::append_string(out, settings.lang);
    out += ",\n  \"max_serial\": ";
    json::append_u64(out, settings.max_serial);
    out += ",\n  \"download_limit\": ";
    json::append_u64(out, settings.download_limit);
    out += "\n}";
    return out;
}

Result<void> store_settings(const Settings& settings, const std::filesystem::path& data_dir)
{
    if (auto created = platform::create_dirs(data_dir); !created) {
        return io_failure_at(created.error(), platform::utf8_of(data_dir));
    }
    // Flushed before the rename publishes it: after a crash, a renamed file whose data
    // never reached the disk would be empty, and the game folder and the rollback mark
    // with it.
    const std::filesystem::path file = data_dir / kSettingsFile;
    if (auto saved = platform::replace_file(file, data_dir / kSettingsTemp, settings_text(settings),
                                            platform::Durability::flushed);
        !saved) {
        return io_failure_at(saved.error(), platform::utf8_of(file));
    }
    return {};
}

std::filesystem::path default_game_dir()
{
    auto exe = platform::current_exe();
    if (!exe || !exe->has_parent_path() || exe->parent_path().empty()) {
        return ".";
    }
    return exe->parent_path();
}

std::filesystem::path effective_game_dir(const Settings& settings)
{
    return settings.game_dir ? *settings.game_dir : default_game_dir();
}

} // namespace orvane
