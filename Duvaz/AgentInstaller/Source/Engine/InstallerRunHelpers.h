// What the installer engine's caller thread does around an install run: waiting for the install
// thread (with the elevated agent kept alive), the release notes of patch runs and the deletions
// left for the engine's shutdown.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Zentrova::Thread {
struct ThreadHandle;
}

namespace InstallerEngine {

// The run's install thread; the engine holds one reference to it until ReleaseInstallThread.
void SetInstallThread(Zentrova::Thread::ThreadHandle* thread);
Zentrova::Thread::ThreadHandle* GetInstallThread();

// Polls every 10 ms while the install thread runs, with a keep-alive to the elevated agent after
// every 6000 polls (about a minute). Returns at once without a thread or when it has ended.
void WaitForInstallThread();
// Drops the engine's reference to the install thread and forgets it.
void ReleaseInstallThread();

// The loop of WaitForInstallThread with its three steps given: polls while running() answers true,
// calling pause() after each true answer and keepAlive() after every keepAliveEvery pauses.
// Answers the number of pauses.
uint64_t WaitWhileRunning(const std::function<bool()>& running, const std::function<void()>& pause,
                          const std::function<void()>& keepAlive, uint32_t keepAliveEvery = 6000);

// The release notes file that the install thread publishes to the client; "" for none.
const std::string& GetReleaseNotesPath();
void SetReleaseNotesPath(const std::string& path);

// What completes a run that the user stopped while its release notes were prepared: the run's
// common end unless a test sets another (null goes back to it).
void SetRunCompletion(std::function<void()> completion);

}  // namespace InstallerEngine

// The release-notes step of patch runs: with installer argument 19 nothing is done; else the notes
// folder of the installer data is extracted and its "Notes.html" used, else the data archive's
// "patch.html" is copied into the temporary data folder. False only when the user stopped the run
// meanwhile (the run is completed first).
bool PrepareReleaseNotes();

// The deletions scheduled for shutdown: every listed file, then every listed folder that is empty by
// then; the list is emptied. Nothing is reported. The list names trees (contents first, the folder
// last): a link is removed as a link, and an entry reached through a link inside the outermost listed
// folder that holds it is left alone.
void PerformDeferredDeletions();
