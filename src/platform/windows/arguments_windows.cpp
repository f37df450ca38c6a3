/*
 * Builds the argument list from the process's UTF-16 command line, since `argv` is in the ANSI
 * code page and can lose characters.
 */
#include "platform/arguments.hpp"

#include "platform/windows/win32.hpp"

#include <shellapi.h>

namespace orvane::platform {

std::vector<std::string> utf8_arguments(int argc, char** argv)
{
    int count = 0;
    wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    // When splitting fails, the arguments are passed on as `argv` has them, unconverted.
    if (words == nullptr) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        out.push_back(win::narrow(words[i]));
    }
    ::LocalFree(words);
    return out;
}

} // namespace orvane::platform
