// One normal agent per agent folder. The agent holds an exclusive lock (flock) on
// "<agent folder>Agent.lock" for its whole life; the file holds the holder's process id as text, for
// the log. The lock goes with the process, so a killed agent never leaves it taken, and it is not
// inherited by programs the agent starts. Called from the main thread.
#pragma once

#include <cstdint>
#include <string>

namespace Duvaz {

class AgentFolderLock {
public:
    // "<agent folder>Agent.lock"; agentDirectory ends with '/'.
    static std::string PathIn(const std::string& agentDirectory);
    // Takes the lock without waiting (true at once when this process holds it already) and writes
    // this process's id into the file. False when another process holds it or the file cannot be made.
    static bool TryAcquire(const std::string& agentDirectory);
    // Gives the lock up (before a restart starts the next agent, and at the end).
    static void Release();
    static bool IsHeld();
    // The process id written into the lock file of the folder, or -1.
    static int32_t HolderPid(const std::string& agentDirectory);
};

}  // namespace Duvaz
