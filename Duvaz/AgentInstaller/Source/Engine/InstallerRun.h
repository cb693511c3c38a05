// The installer engine's run: the process-wide engine record, the options step that decides where
// the product goes and whether its file list can run there, the install thread that runs the file
// list's phases and rolls them back on failure, and the common end of every run.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/FileOperationList.h"
#include "System/Status/InstallerStatus.h"
#include "System/Thread/Thread.h"

namespace InstallerEngine {

// The flags are single bytes set from any thread and polled by long steps. The back-out request
// and its block are InstallerEngine::IsBackingOut and SetBackoutBlocked.
struct Record {
    std::atomic<bool> busy{false};
    std::atomic<bool> installStarted{false};
    std::atomic<bool> executing{false};
    std::atomic<bool> installSucceeded{false};
    // The loaded installer file list; touched by one thread at a time (options step, then install thread).
    FileOperationList operations;
};
Record& Engine();

// The options step on the caller's thread; true when the install thread was started. conditions:
// comma-separated run condition names (installer argument 5).
bool Run(const std::string& conditions);
// After the install thread has ended: the run's conditions, progress, conflicts, state, log, file
// list and flags back to empty.
void EndRun();
// The common end of every run, also of one that gives up before the install thread starts: a failed
// run is rolled back, "InstallComplete" tells the outcome, the installer state is reset.
void CompleteRun();
// The install thread's body; the argument is not read.
int32_t InstallThreadMain(void* argument);
// The four phases; true when all succeeded. Appends problems to statuses.
bool Install(std::vector<InstallerStatus>& statuses);
// Writes the HTML install log to its file when it holds entries and has a path, then empties it.
void WriteInstallLog();

}  // namespace InstallerEngine

// Makes the folder (with the subfolder below it, when given) the run's install folder after the
// free-space and install-location checks; with the condition "FindInstall" set, the folder becomes
// the earlier install only when it holds the product's application. False when a check failed
// (reported; the run is completed) or the folder is null.
bool FindInstall(const std::string* folder, const std::string* subfolder);
// Whether the folder exists and holds the application name directly; folder is rewritten into the
// native form with one trailing separator.
bool IsProductInFolder(std::string& folder, const std::string& applicationName);
// Loads and checks the installer file list into the engine's operations: a loose
// "InstallerFileList.xml" first, else the list inside the main UI data archive.
InstallerStatus LoadFileList();
// The product data's "RequiredSpace" in bytes when it holds one, else the file list's total.
int64_t GetRequiredSpace();
