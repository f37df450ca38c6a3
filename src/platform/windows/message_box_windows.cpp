#include "platform/message_box.hpp"

#include "platform/windows/win32.hpp"

#include <cstdio>
#include <string>

namespace orvane::platform {

void show_error_box(std::string_view caption, std::string_view text) noexcept
{
    try {
        // MessageBoxW runs its own message loop, so it can be called from any thread;
        // without an owner window, MB_TASKMODAL keeps the launcher's other windows of
        // this thread from being used meanwhile and MB_SETFOREGROUND brings it to front.
        const std::wstring wide_caption = win::widen(caption);
        const std::wstring wide_text = win::widen(text);
        const int answer = ::MessageBoxW(nullptr, wide_text.c_str(), wide_caption.c_str(),
                                         MB_OK | MB_ICONERROR | MB_TASKMODAL | MB_SETFOREGROUND);
        if (answer != 0) {
            return;
        }
    } catch (...) {
    }
    // No desktop to show it on (a service, a locked-down session): standard error it is.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

} // namespace orvane::platform
