// Test use only: a run of the conflict manager in a scratch folder, with a scripted elevated agent and
// its journal inside the folder; everything put back afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/ConflictManager.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallJournal.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/Elevated/ActingUser.h"
#include "Duvaz/Elevated/AdminClient.h"
#include "Duvaz/Settings/Settings.h"
#include "System/File/File.h"

namespace InstallerTesting {

// The journal folder setting; the empty text gives the default back.
inline void SetJournalFolder(const std::string& folder) {
    Duvaz::Settings::Instance().ApplyXml("<settings><setting name=\"" + std::string(InstallJournal::kFolderSetting) +
                                         "\" value=\"" + folder + "\"/></settings>");
}

// The elevated agent as its client sees it, scripted through the client's own seams: the elevation
// helper's outcome (3 starts an agent, 1 is a declined prompt, 2 no elevation here, 0 no agent), the
// HTTP status of "/admin"'s answers, and the command bodies posted there. The process counts as not
// root, so every elevated call goes to the scripted agent.
class ScriptedAdminAgent {
public:
    ScriptedAdminAgent(int32_t helperOutcome, int32_t answerStatus) : state_(std::make_shared<State>()) {
        state_->helperOutcome = helperOutcome;
        state_->answerStatus = answerStatus;
        Duvaz::AdminAgentConnector connector;
        connector.find = [state = state_](Duvaz::AdminAgent* out) {
            std::lock_guard<std::mutex> guard(state->mutex);
            if (!state->started) return false;
            out->serverUrl = "http://127.0.0.1:1";
            out->port = 1;
            return true;
        };
        connector.launch = [state = state_] {
            std::lock_guard<std::mutex> guard(state->mutex);
            ++state->launches;
            state->started = state->helperOutcome == Duvaz::Admin::kResultSucceeded;
            return state->helperOutcome;
        };
        connector.post = [state = state_](const Duvaz::AdminAgent&, const std::string& body, std::string* answer) {
            std::lock_guard<std::mutex> guard(state->mutex);
            state->bodies.push_back(body);
            *answer = "{}";
            return state->answerStatus;
        };
        Duvaz::SetAdminAgentConnector(connector);
        Duvaz::AdminClientSettings settings;
        settings.registrationTries = 1;
        settings.registrationIntervalMs = 1;
        settings.runningAsRoot = [] { return false; };
        Duvaz::SetAdminClientSettings(settings);
    }
    // The commands posted so far, by name, in order.
    std::vector<std::string> Commands() const {
        std::lock_guard<std::mutex> guard(state_->mutex);
        std::vector<std::string> names;
        for (const std::string& body : state_->bodies) {
            const size_t open = body.find('"');
            names.push_back(body.substr(open + 1, body.find('"', open + 1) - open - 1));
        }
        return names;
    }
    int Launches() const {
        std::lock_guard<std::mutex> guard(state_->mutex);
        return state_->launches;
    }
    // The client as it was: not connected, its own view of this process, acting for its own user.
    static void Disconnect() {
        Duvaz::SetAdminAgentConnector(Duvaz::AdminAgentConnector());
        Duvaz::SetAdminClientSettings(Duvaz::AdminClientSettings());
        Duvaz::Admin::ResetActingUser();
    }

private:
    struct State {
        mutable std::mutex mutex;
        int32_t helperOutcome = 0;
        int32_t answerStatus = 200;
        bool started = false;
        int launches = 0;
        std::vector<std::string> bodies;
    };
    std::shared_ptr<State> state_;
};

// A new run for the user path, journals in journalFolder; elevated calls find no elevated agent.
inline void BeginConflictManagerRun(const std::string& userPath, const std::string& journalFolder) {
    ConflictManager::Instance().Clear();
    InstallerEngine::ResetBackout();
    InstallLog::Instance().Clear();
    InstallerState::Instance().consumedDiskSpace = 0;
    InstallerState::Instance().targetOutputPath.clear();
    InstallerState::Instance().userPath = userPath;
    SetJournalFolder(journalFolder);
    ScriptedAdminAgent(Duvaz::Admin::kResultNotDelivered, 200);
}

inline void EndConflictManagerRun() {
    ConflictManager::Instance().Clear();
    SetJournalFolder("");
    InstallerState::Instance().userPath.clear();
    InstallerState::Instance().targetOutputPath.clear();
    RestoreConflictManagerSeams();
    ScriptedAdminAgent::Disconnect();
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
