#pragma once

// Shared between the GTK parts of the Linux platform: which thread runs GTK.
namespace orvane::platform::gtk {

/// Records that GTK is initialised and the calling thread runs its main loop.
void mark_ready() noexcept;

/// Whether GTK has been initialised (by the shell or by a message box).
[[nodiscard]] bool ready() noexcept;

/// Whether the calling thread is GTK's thread.
[[nodiscard]] bool on_gtk_thread() noexcept;

} // namespace orvane::platform::gtk
