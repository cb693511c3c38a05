// The agent's events (run by the EventManager on the main thread) and the flags they keep.
#pragma once

#include <cstdint>

#include "Duvaz/Agent/EventManager.h"

namespace Duvaz {

// The keys the events are made from and found by.
const UriKey& ShutdownEventKey();         // "shutdown event"
const UriKey& DatabaseFlushEventKey();    // "database flush event"
const UriKey& NetworkEventKey();          // "network connection event"
const UriKey& AuthValidationEventKey();   // "auth validation event"
const UriKey& MakeCrashEventKey();        // "making crash event"
const UriKey& DiskSpaceEventKey();        // "disk space event"

// An authorized client is registered again: unregisters the periodic shutdown event; otherwise sets
// the shutdown flag.
class AgentShutdownEvent : public AgentEvent {
public:
    AgentShutdownEvent() : AgentEvent(ShutdownEventKey()) {}
    bool Run() override;
};

// Saves the resource database.
class AgentDatabaseFlushEvent : public AgentEvent {
public:
    AgentDatabaseFlushEvent() : AgentEvent(DatabaseFlushEventKey()) {}
    bool Run() override;
};

// The passive network check: on a change, the offline flag follows; going offline checks every
// 15000 ms and pauses the download engine, coming back checks every 60000 ms and resumes it.
class AgentNetworkConnectionEvent : public AgentEvent {
public:
    AgentNetworkConnectionEvent() : AgentEvent(NetworkEventKey()) {}
    bool Run() override;
};

// Drops the clients whose process has gone; with none left (and no stop under way) registers a
// periodic shutdown event that stops the agent 10000 ms later unless a client comes back.
class AgentAuthValidationEvent : public AgentEvent {
public:
    AgentAuthValidationEvent() : AgentEvent(AuthValidationEventKey()) {}
    bool Run() override;
};

// Makes the process fail with a memory-access fault ("--crashdelay=").
class AgentMakeCrashEvent : public AgentEvent {
public:
    AgentMakeCrashEvent() : AgentEvent(MakeCrashEventKey()) {}
    bool Run() override;
};

// Free space of the bundle's volume: checks every 1000 ms while low, every 10000 ms once enough.
class AgentDiskSpaceCheckEvent : public AgentEvent {
public:
    AgentDiskSpaceCheckEvent() : AgentEvent(DiskSpaceEventKey()) {}
    bool Run() override;
};

// The offline flag: true while the last network check found the network not up.
bool IsNetworkUp();
void SetOffline(bool offline);
bool IsLowOnSpace();

// Seams of the checks (null restores the system's).
using StatusProbe = bool (*)();
void SetNetworkProbe(StatusProbe probe);
using FreeSpaceProbe = int64_t (*)();
void SetFreeSpaceProbe(FreeSpaceProbe probe);
// Whether a client is left, and the revalidation (the client registry's unless set).
void SetClientHooks(bool (*hasAuthorizedClient)(), void (*validateClients)());

}  // namespace Duvaz
