#pragma once

// Windows hands a program one command-line string, which the program splits itself
// (CommandLineToArgvW and the C runtime agree on the rules). Building that string is
// where an argument could turn into two, so it is done in one place.

#include <filesystem>
#include <span>
#include <string>

namespace orvane::platform::win {

/// Appends `arg` quoted so that CommandLineToArgvW gives it back unchanged.
inline void append_quoted(std::wstring& line, std::wstring_view arg, bool always_quote)
{
    if (!always_quote && !arg.empty() &&
        arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // Backslashes before a quote are doubled, and the quote itself escaped.
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    // Backslashes before the closing quote are doubled so that it stays a quote.
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

/// The program's full path, always quoted, then each argument, separated by spaces.
std::wstring command_line(const std::filesystem::path& program, std::span<const std::string> args);

/// Starts `program` with `args` and lets it run on its own. The program is named on its
/// own as well, so no search path is walked for it, and it inherits none of our handles.
/// `flags` are CreateProcessW's creation flags; an empty `working_dir` keeps ours. Answers
/// the Win32 error number, 0 on success.
unsigned long start_process(const std::filesystem::path& program, std::span<const std::string> args,
                            unsigned long flags, const std::filesystem::path& working_dir);

} // namespace orvane::platform::win
