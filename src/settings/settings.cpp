#include "settings/settings.hpp"

#include "base/json_read.hpp"
#include "base/json_write.hpp"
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
    out += "\n}";
    return out;
}

Result<void> store_settings(const Settings& settings, const std::filesystem::path& data_dir)
{
    if (auto created = platform::create_dirs(data_dir); !created) {
        return io_failure(created.error());
    }
    return lift(platform::replace_file(data_dir / kSettingsFile, data_dir / kSettingsTemp,
                                       settings_text(settings), platform::Durability::buffered));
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
