#pragma once

// A restart on Windows starts the new process before the old one ends; the new one
// must find the single instance free, or it would hand its command line to the
// process that is about to go away. The restart therefore lets go of every instance
// this process holds first.

#include "platform/windows/win32.hpp"

#include <string>

namespace orvane::platform::win {

/// The pipe of the instance called `name`: `name` and this process's session id, since
/// pipe names, unlike the mutex's "Local\\" names, are shared by every session.
std::wstring instance_pipe_name(const std::wstring& name);

/// Closes the mutex and pipe of every instance this process holds. The SingleInstance
/// objects stay valid and no longer own them.
void release_held_instances() noexcept;

/// Lets the process `id` bring its window to the front. Windows gives the foreground
/// only to the process the player has just started (or one it names), so a second
/// start names the holder of the instance before it knocks; without that, the running
/// launcher's SetForegroundWindow is refused and only its taskbar button flashes.
/// Tests put a recorder here to see whom a hand-over names.
inline BOOL(WINAPI* allow_foreground)(DWORD id) = &::AllowSetForegroundWindow;

} // namespace orvane::platform::win
