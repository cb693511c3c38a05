// Test use only: a run of the conflict manager in a scratch folder, without an elevated agent and
// with its journal inside the folder; everything put back afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Duvaz/AgentInstaller/Source/ConflictManager.h"
#include "Duvaz/AgentInstaller/Source/InstallJournal.h"
#include "Duvaz/AgentInstaller/Source/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/InstallerState.h"
#include "Duvaz/Settings/Settings.h"
#include "System/File/File.h"

namespace InstallerTesting {

// The journal folder setting; the empty text gives the default back.
inline void SetJournalFolder(const std::string& folder) {
    Duvaz::Settings::Instance().ApplyXml("<settings><setting name=\"" + std::string(InstallJournal::kFolderSetting) +
                                         "\" value=\"" + folder + "\"/></settings>");
}

// A new run for the user path, journals in journalFolder; elevated calls answer "failed".
inline void BeginConflictManagerRun(const std::string& userPath, const std::string& journalFolder) {
    ConflictManager::Instance().Clear();
    InstallerEngine::ResetBackout();
    InstallLog::Instance().Clear();
    InstallerState::Instance().consumedDiskSpace = 0;
    InstallerState::Instance().targetOutputPath.clear();
    InstallerState::Instance().userPath = userPath;
    SetJournalFolder(journalFolder);
    auto& seams = GetConflictManagerSeams();
    seams.elevatedFixFilePermissions = [](const std::string&) { return 0; };
    seams.elevatedDeleteFolder = [](const std::string&) { return 0; };
    seams.elevatedCreateFolder = [](const std::string&) { return 0; };
    seams.elevatedMovePath = [](const std::string&, const std::string&) { return 0; };
}

inline void EndConflictManagerRun() {
    ConflictManager::Instance().Clear();
    SetJournalFolder("");
    InstallerState::Instance().userPath.clear();
    InstallerState::Instance().targetOutputPath.clear();
    RestoreConflictManagerSeams();
    InstallerEngine::ResetBackout();
    InstallLog::Instance().Clear();
}

// Moves fail at the n-th call (counting from 1) and work otherwise; retries give up at once.
inline void FailTheNthMove(int n) {
    auto moves = std::make_shared<int>(0);
    auto& seams = GetConflictManagerSeams();
    seams.move = [moves, n](const char* from, const char* to) { return ++*moves != n && Zentrova::File::Move(from, to); };
    auto now = std::make_shared<uint64_t>(0);
    seams.clockMs = [now] { return *now += 10000; };  // past any window
    seams.sleepMs = [](uint32_t) {};
}

}  // namespace InstallerTesting
