#pragma once

#include <string_view>

namespace orvane::platform {

/// Shows a modal error box with `caption`, the error icon and an OK button, owned by
/// no window, and returns when the user has closed it. Callable from any thread: a
/// thread other than the window's waits while the window's thread shows the box.
/// Where no display can be opened, the text goes to standard error instead.
void show_error_box(std::string_view caption, std::string_view text) noexcept;

} // namespace orvane::platform
