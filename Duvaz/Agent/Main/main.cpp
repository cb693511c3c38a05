// The agent program's entry: the stack limit, the shutdown signals, then the agent itself.
#include <string>
#include <vector>

#include "Duvaz/Agent/Agent.h"
#include "Duvaz/Agent/AgentPlatform.h"
#include "Duvaz/Agent/ElevatedOperations.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Util/Util.h"
#include "System/Debug/Debug.h"
#include "System/Process/Process.h"
#include "System/Thread/Thread.h"
#include "System/URL/URL.h"

int main() {
    Duvaz::SetUpLogOutput();
    [[maybe_unused]] Zentrova::Util::AutoreleasePool pool;
    // Run through the elevation tool as the elevation helper: it only starts the elevated agent.
    std::vector<std::string> arguments;
    if (Zentrova::Process::GetArguments(&arguments) && Duvaz::IsElevationHelperRun(arguments)) {
        return Duvaz::RunElevationHelper(arguments);
    }
    // The log module writes "Logs/..." into the folder that holds the bundle; the exception log
    // goes beside them rather than into whatever folder the agent was started from.
    const char* folder = Duvaz::Util::GetBundleFolder();
    if (folder != nullptr && *folder != '\0') {
        Zentrova::Debug::SetExceptionLogFolder(folder);
    }
    Duvaz::RaiseStackLimit();
    Duvaz::InstallSignalHandlers();
    const int32_t result = Duvaz::RunAgent();
    Duvaz::ExitCode() = result;
    if (Duvaz::GetShutdownState().shutdownRequested && result == 0) {
        // Every service has stopped by now: a thread still running here was left behind (the HTTP
        // client's download thread lives for the whole process).
        // The kernel can list a thread that was just joined for some milliseconds more: while the list
        // names more than the threads that live as long as the process, give it a moment to settle.
        auto shortLived = [](const std::vector<std::string>& names) {
            for (const std::string& name : names) {
                if (name != "Zentrova URL Download" && name != "Async Signal Handler") {
                    return true;
                }
            }
            return false;
        };
        std::vector<std::string> left = Duvaz::AgentPlatform::OtherThreadNames();
        for (int waitedMs = 0; waitedMs < 500 && shortLived(left); waitedMs += 5) {
            Zentrova::Thread::SleepMs(5);
            left = Duvaz::AgentPlatform::OtherThreadNames();
        }
        std::string names;
        for (const std::string& name : left) {
            names += (names.empty() ? "" : ", ") + name;
        }
        LogPrintf(Duvaz::kShutdownLog, 0, "Threads left at exit: %s\n", names.empty() ? "none" : names.c_str());
        LogPrintf(Duvaz::kShutdownLog, 0, "Exiting with code %d\n", result);
    }
    return result;
}
