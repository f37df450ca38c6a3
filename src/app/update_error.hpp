#pragma once

#include "platform/sys_error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace orvane {

/// The one error every command and every update run reports.
///
/// The page shows a localised sentence chosen by `code()`; `detail()` is English and
/// goes to the log. An operating-system failure keeps its number so that its code
/// ("disk_full", "denied" or "io") and its text are derived from the system itself.
class UpdateError {
public:
    enum class Kind : std::uint8_t {
        offline,
        signature,
        rollback,
        manifest,
        corrupt,
        game_running,
        network,
        io,
        busy,
        invalid,
        /// Found by the launcher itself before writing, not reported by the system.
        disk_full,
        /// Every mirror that answered sent a release whose signed validity had ended.
        expired,
        /// The computer's clock is certainly wrong, and a run's outcome depended on it.
        clock,
    };

    [[nodiscard]] static UpdateError offline(std::string what);
    [[nodiscard]] static UpdateError signature();
    [[nodiscard]] static UpdateError rollback();
    [[nodiscard]] static UpdateError manifest(std::string what);
    [[nodiscard]] static UpdateError corrupt(std::string what);
    [[nodiscard]] static UpdateError game_running(std::string what);
    [[nodiscard]] static UpdateError network(std::string what);
    [[nodiscard]] static UpdateError io(SysError error);
    [[nodiscard]] static UpdateError busy(std::string_view what);
    [[nodiscard]] static UpdateError invalid(std::string what);
    /// Too little free space for the run, seen before anything is written.
    [[nodiscard]] static UpdateError disk_full(std::string what);
    /// The release information a mirror sent was valid until `until` (seconds since
    /// 1970); the page shows that moment.
    [[nodiscard]] static UpdateError expired(std::int64_t until);
    /// The computer's clock reads `clock_time` (seconds since 1970), a time it cannot be;
    /// the page shows it, so the player sees what to correct.
    [[nodiscard]] static UpdateError clock(std::int64_t clock_time);

    [[nodiscard]] Kind kind() const noexcept { return m_kind; }
    /// One of the machine codes the page understands.
    [[nodiscard]] std::string_view code() const noexcept;
    /// The English description, e.g. "download failed: HTTP 404 Not Found".
    [[nodiscard]] std::string detail() const;
    /// `{"code":…,"detail":…}`, members in that order, compact. The two errors about
    /// time add `"at"`, the moment they name in ISO 8601 UTC, for the page to show in
    /// the player's language and time zone.
    [[nodiscard]] std::string to_json() const;

    /// The text the error was made with (empty for signature and rollback; the moment in
    /// ISO 8601 UTC for expired and clock; for I/O,
    /// the program's own message when the error carries no system number, else the
    /// path it concerns, possibly empty).
    [[nodiscard]] const std::string& payload() const noexcept { return m_payload; }
    /// The system error number of an I/O error; 0 otherwise.
    [[nodiscard]] int os_number() const noexcept { return m_os_number; }

    bool operator==(const UpdateError&) const = default;

private:
    UpdateError(Kind kind, std::string payload, int os_number = 0)
        : m_kind(kind), m_payload(std::move(payload)), m_os_number(os_number)
    {
    }

    Kind m_kind;
    std::string m_payload;
    int m_os_number;
};

template <class T>
using Result = tl::expected<T, UpdateError>;

/// Turns the platform's failure into the I/O kind of `UpdateError`.
[[nodiscard]] inline tl::unexpected<UpdateError> io_failure(SysError error)
{
    return tl::unexpected(UpdateError::io(std::move(error)));
}

/// The I/O error of a failure that concerns one path: the detail names it first, e.g.
/// "mods/a.pak: Is a directory (os error 21)".
[[nodiscard]] inline UpdateError io_error_at(SysError error, std::string path)
{
    if (error.number != 0 && error.message.empty()) {
        error.message = std::move(path);
    }
    return UpdateError::io(std::move(error));
}

[[nodiscard]] inline tl::unexpected<UpdateError> io_failure_at(SysError error, std::string path)
{
    return tl::unexpected(io_error_at(std::move(error), std::move(path)));
}

/// Lifts a platform result into a `Result`, converting its error.
template <class T>
[[nodiscard]] Result<T> lift(SysResult<T> result)
{
    if (!result) {
        return io_failure(std::move(result).error());
    }
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(result).value();
    }
}

} // namespace orvane
