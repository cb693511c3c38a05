/*
 * Maps each event onto one platform descriptor, opened by CreateEvent and closed by DestroyEvent.
 * A zero ident marks an event without a descriptor: signal and wait then fail without a system
 * call, and a second destroy does nothing.
 */
#include "System/Thread/Event.h"

#include <atomic>

#include "System/Platform/Thread.h"
#include "System/Time/Time.h"

namespace Zentrova::Thread {

namespace {

std::atomic<uint32_t> g_lastIdent{0};

}  // namespace

bool CreateEvent(Event* event) {
    const int descriptor = Platform::CreateEventDescriptor();
    if (descriptor < 0) {
        event->queue = -1;
        event->ident = 0;
        return false;
    }
    event->queue = descriptor;
    // fetch_add returns the value before the addition, so the first event gets ident 1, not the 0
    // that means not created.
    event->ident = g_lastIdent.fetch_add(1) + 1;
    return true;
}

bool InitEvent(Event* event) {
    return CreateEvent(event);
}

void DestroyEvent(Event* event) {
    if (event->ident == 0) {
        return;
    }
    Platform::CloseEventDescriptor(event->queue);
    event->queue = -1;
    event->ident = 0;
}

int SignalEvent(Event* event) {
    if (event->ident == 0) {
        return -1;
    }
    return Platform::SignalEventDescriptor(event->queue);
}

bool WaitEvent(Event* event) {
    if (event->ident == 0) {
        return false;
    }
    Platform::EventWait result = Platform::EventWait::Interrupted;
    while (result == Platform::EventWait::Interrupted) {
        result = Platform::WaitEventDescriptor(event->queue, -1);
    }
    return result == Platform::EventWait::Signalled;
}

Event* WaitEventTimeout(uint32_t timeoutMs, Event* event) {
    if (event->ident == 0) {
        return nullptr;
    }
    const uint64_t start = Time::MonotonicMs();
    Platform::EventWait result = Platform::WaitEventDescriptor(event->queue, timeoutMs);
    while (result == Platform::EventWait::Interrupted) {
        // Only the time left is waited for after an interruption: with a limit of 100 ms and 30 ms
        // gone, the next wait gets 70. Starting over with the full limit would let repeated
        // interruptions stretch the wait without end.
        const uint64_t elapsed = Time::MonotonicMs() - start;
        if (elapsed >= timeoutMs) {
            break;
        }
        result = Platform::WaitEventDescriptor(event->queue, static_cast<int64_t>(timeoutMs - elapsed));
    }
    return result == Platform::EventWait::Signalled ? event : nullptr;
}

}  // namespace Zentrova::Thread
