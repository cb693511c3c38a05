// Auto-reset events with millisecond time-outs: a signal is kept until one wait consumes it, and
// several signals before a wait count as one. Each event owns one kernel descriptor, so a wait is
// one system call with a relative time-out. Signal and wait are thread-safe; create and destroy are not.
#pragma once

#include <cstdint>

namespace Zentrova::Thread {

struct Event {
    int32_t queue = -1;  // the event's own descriptor
    uint32_t ident = 0;  // process-unique, from 1; 0 = not created
};

// False when the system gives no descriptor (the event stays not created).
bool CreateEvent(Event* event);
bool InitEvent(Event* event);
// Closes the descriptor; an event that was never created is left alone.
void DestroyEvent(Event* event);
// 0 on success, -1 on failure.
int SignalEvent(Event* event);
// Waits without limit; interrupted waits are repeated. False on failure.
bool WaitEvent(Event* event);
// The event when it was signalled within timeoutMs (0: only a signal already there), null on time-out
// or failure.
Event* WaitEventTimeout(uint32_t timeoutMs, Event* event);

}  // namespace Zentrova::Thread
