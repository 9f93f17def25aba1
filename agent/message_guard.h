// What the hidden window takes from its message queue. On NT 4 to 2003 the
// window lives on the desktop that the logged-on user's programs share, and
// any of them can find it by its class and post to it. So the agent acts on
// a WM_TIMER only when it set that timer and the timer is due, and on a
// WM_CLOSE only when it asked for it itself: its service stop, or its own
// close after a failure. Anything else is counted in VireonForgedMessages
// and said once per burst.
#pragma once

#include <cstdint>

#include "platform/types.h"

// Sets or kills one of the engine's timers, recording when and for how long.
uintptr_t SetAgentTimer(platform::WindowHandle window, uintptr_t id, uint32_t periodMs);
void KillAgentTimer(platform::WindowHandle window, uintptr_t id);

// Whether a WM_TIMER of the engine's id comes from a timer of the agent's
// that is set and due. A tick that is not is counted as forged.
bool TimerTickIsDue(uintptr_t id);

// The agent closes its own window after a failure: the WM_CLOSE it posts is
// taken as asked for.
void CloseAgentWindow(platform::WindowHandle window);
// Whether a WM_CLOSE was asked for by the agent (its close after a failure,
// or the service stop that has just sent it). One that was not is counted
// as forged.
bool CloseWasAsked();

// The count of forged messages of a burst that has ended goes to the store:
// called on every message the window acts on. closing: the window closes,
// so the burst under way ends with it.
void EndForgedBurst(bool closing);
