// One running game of a product, as the product's session table keeps it: the launched process, the
// path and arguments it was launched with, and the gamesession admission it holds for as long as it
// lives.
//
// A session is made in one of two ways. Launch starts the game (a bundle's program, with an argument
// vector, as the client's user when the agent is the super-user) and follows it: a "BringToFront
// Thread" waits for the child process of a launcher game ("turnstile"), records it and raises the
// game's windows. A session read back from the stored form after a restart knows only the pid; it
// counts as running while that process runs a program inside the game's bundle.
//
// The process id of a session is signalled only while it still names the game: its program lies
// inside the game's bundle and, for a process this agent started or found, it started at the time
// recorded then. A reused id is never killed.
//
// Concurrency: the product calls every operation under its operations lock. The thread alone writes
// the child fields, under the session's own small lock, which the readers take too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/Async/Services.h"
#include "System/Lock/Lock.h"

namespace Duvaz {

class GameSession;
using GameSessionPtr = Zentrova::Lock::RefPtr<GameSession>;

// How the "BringToFront Thread" paces itself: how many times it looks again for a launcher's child
// and tries to raise the game, and the pause between two tries. Tests shorten them.
struct BringToFrontTimings {
    int32_t retries = 40;
    uint32_t pauseMs = 250;
};
void SetBringToFrontTimings(const BringToFrontTimings& timings);
BringToFrontTimings GetBringToFrontTimings();

class GameSession : public Zentrova::Lock::RefCounted {
public:
    // A session as the stored form restores it. arguments: the launch arguments joined with "\n".
    GameSession(std::string arguments, int32_t pid, bool run64bit);
    ~GameSession() override;
    GameSession(const GameSession&) = delete;
    GameSession& operator=(const GameSession&) = delete;

    // Starts launchPath (an ".app" bundle runs Contents/MacOS/<CFBundleExecutable>; a file runs itself)
    // with the arguments, in the launch path's folder, never with more rights than the asking client's:
    // a super-user agent runs it as userId (-1: not known, and then nothing is launched). hasChild: the
    // game proper is a child process of the launched one. Null (the reason logged) when it did not start.
    static GameSessionPtr Launch(const std::string& launchPath, const std::vector<std::string>& arguments,
                                 bool hasChild, bool run64bit, const std::string& installFolder, int64_t userId);

    // Launched: a program of the launch path's bundle runs, or the launcher's child does (while it is
    // looked for, the game counts as running). Restored: its own process runs a program inside the
    // game's bundle.
    bool IsRunning() const;
    // The child's id once known, else the launched process's.
    int32_t GetPid() const;
    bool Is64Bit() const;
    const std::string& GetLaunchPath() const;
    const std::string& GetArguments() const;
    const std::string& GetInstallFolder() const;
    void SetLaunchPath(const std::string& path);
    void SetInstallFolder(const std::string& folder);
    // The session holds the admission; dropping the session gives its kind back.
    void SetOperation(const OperationPtr& operation);
    const OperationPtr& GetOperation() const;
    // SIGKILL to GetPid when the game runs and that process is still the game's; true when sent.
    bool Terminate();
    // A number no other session of this run has: the session resource knows its session by it.
    uint64_t GetSerial() const;
    // True the first time only: the caller has found the game ended.
    bool NoteEnded();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace Duvaz
