#pragma once

/// What the command-line tools need to know about the terminal they draw on.
namespace orvane::platform {

/// Whether standard error is a terminal, so that a live progress line makes sense there.
[[nodiscard]] bool stderr_is_terminal() noexcept;

/// The width in columns of the terminal behind standard error; 0 when it is not a
/// terminal or does not say.
[[nodiscard]] unsigned stderr_columns() noexcept;

} // namespace orvane::platform
