// The agent program's entry: the stack limit, the shutdown signals, then the agent itself.
#include "Duvaz/Agent/Agent.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Util/Util.h"
#include "System/Debug/Debug.h"
#include "System/Log/Log.h"
#include "System/URL/URL.h"

int main() {
    [[maybe_unused]] Zentrova::Util::AutoreleasePool pool;
    // Log files go into "Logs/" of the agent folder, beside the bundle.
    const char* folder = Duvaz::Util::GetAgentDirectory();
    if (folder != nullptr && *folder != '\0') {
        Zentrova::Log::SetLogDirectory(folder);
        Zentrova::Debug::SetExceptionLogFolder(folder);
    }
    Duvaz::RaiseStackLimit();
    Duvaz::InstallSignalHandlers();
    const int32_t result = Duvaz::RunAgent();
    Duvaz::ExitCode() = result;
    if (Duvaz::GetShutdownState().shutdownRequested && result == 0) {
        LogPrintf(Duvaz::kShutdownLog, 0, "Exiting with code %d\n", result);
    }
    return result;
}
