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

/// Each argument quoted as `command_line` quotes it, separated by spaces, without the
/// program: the parameters `ShellExecuteExW` takes beside the program's path.
std::wstring parameters(std::span<const std::string> args);

/// Starts `program` through the shell (`ShellExecuteExW`), which asks the player for
/// administrator rights when the program's manifest demands them. No search path is
/// walked for `program`; an empty `working_dir` keeps ours. Answers the Win32 error
/// number, 0 on success (`ERROR_CANCELLED` when the player declines).
unsigned long start_through_shell(const std::filesystem::path& program,
                                  std::span<const std::string> args,
                                  const std::filesystem::path& working_dir);

/// What `CreateProcessW` answers for a program whose manifest asks for administrator
/// rights: ERROR_ELEVATION_REQUIRED, which mingw-w64's winerror.h does not name.
inline constexpr unsigned long kElevationRequired = 740;

/// The two ways a game is started, replaceable by tests: Wine never answers
/// `ERROR_ELEVATION_REQUIRED`, which only a real Windows with user account control does.
struct Starters {
    unsigned long (*create)(const std::filesystem::path&, std::span<const std::string>,
                            unsigned long flags, const std::filesystem::path&) = &start_process;
    unsigned long (*shell)(const std::filesystem::path&, std::span<const std::string>,
                           const std::filesystem::path&) = &start_through_shell;
};

/// What `start_detached` does, with the starters given: the game is created directly,
/// and one whose manifest asks for administrator rights (`ERROR_ELEVATION_REQUIRED`,
/// which `CreateProcessW` cannot grant) is started again through the shell so that
/// Windows asks the player. Answers the Win32 error number, 0 on success.
unsigned long start_detached_with(const Starters& starters, const std::filesystem::path& program,
                                  std::span<const std::string> args,
                                  const std::filesystem::path& working_dir);

} // namespace orvane::platform::win
