// Platform services: the windows of other programs. See Platform.h.
//
// The agent has no window of its own; to bring a game to the front it asks the X server of the
// session ($DISPLAY) for the top-level windows whose _NET_WM_PID names the process, raises them and
// asks the window manager to activate them (_NET_ACTIVE_WINDOW). Thread-safe (one call at a time
// holds a private connection); never raises.
#pragma once

#include <cstdint>

namespace Zentrova::Platform {

// True when a window of the process was raised; false without a display, without such a window,
// or when the server cannot be reached.
bool RaiseProcessWindows(int32_t pid);

}  // namespace Zentrova::Platform
