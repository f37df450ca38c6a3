#include "platform/user_texts.hpp"

namespace orvane::platform {

std::string crash_folder_for_user(const std::optional<std::filesystem::path>& folder)
{
    // There is no %APPDATA% to name here, so the message shows the folder itself.
    if (folder) {
        return folder->string();
    }
    return "~/.config/orvane.launcher";
}

WebViewRuntime web_view_runtime() noexcept
{
    return {"WebKitGTK 4.1", "https://packages.debian.org/bookworm/libwebkit2gtk-4.1-0"};
}

} // namespace orvane::platform
