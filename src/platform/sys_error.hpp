#pragma once

#include <string>
#include <tl/expected.hpp>

namespace orvane {

/// A failure reported by the operating system, captured where it happened.
///
/// `number` is the system's error number (errno on POSIX, the Win32 error on Windows);
/// zero marks an error the program made itself, whose text is `message`.
struct SysError {
    int number = 0;
    std::string message;

    static SysError from_number(int number) { return SysError{number, {}}; }
    static SysError made(std::string message) { return SysError{0, std::move(message)}; }

    bool operator==(const SysError&) const = default;
};

template <class T>
using SysResult = tl::expected<T, SysError>;

namespace platform {

/// How the platform classifies an error number for the user-facing error codes.
enum class ErrorClass { disk_full, denied, other };

/// Sorts a system error number into the three classes the error codes distinguish.
[[nodiscard]] ErrorClass classify_error(int number) noexcept;

/// Whether an error on replacing a file may mean that another program holds it open, so
/// that waiting a little and trying again can succeed and a running game is the likely
/// cause. On Windows an open file without delete sharing refuses to be renamed over;
/// on Linux an open file never blocks a rename, so a refusal there is a real
/// permission problem and this answers false.
[[nodiscard]] bool may_be_held_open(int number) noexcept;

/// The error a file that another program keeps holding finally fails with after the
/// retries: ERROR_SHARING_VIOLATION on Windows, which `may_be_held_open` accepts. Linux
/// never finds a file held (an open file blocks nothing there) and names EBUSY.
[[nodiscard]] int held_error_number() noexcept;

/// Whether an error says that a name, or a folder on its way, does not exist.
[[nodiscard]] bool is_missing(int number) noexcept;

/// The system's own message text for an error number, without the number itself.
[[nodiscard]] std::string error_text(int number);

} // namespace platform
} // namespace orvane
