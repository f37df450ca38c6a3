#include "platform/user_texts.hpp"

namespace orvane::platform {

std::string crash_folder_for_user(const std::optional<std::filesystem::path>&)
{
    // Players know the variable from Explorer's address bar; it also hides the user name.
    return "%APPDATA%\\orvane.launcher";
}

WebViewRuntime web_view_runtime() noexcept
{
    return {"Microsoft Edge WebView2", "https://go.microsoft.com/fwlink/p/?LinkId=2124703"};
}

} // namespace orvane::platform
