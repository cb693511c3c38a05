// Feeds arbitrary bytes to the agent's start-up as the text of "agent.db": the text is loaded with
// every stored type the agent registers, the start-up's resource tree is built over what it loaded,
// and the database is closed without saving. Saved tasks are read and left pending (restoring them
// would queue their work). HOME points at a private folder, and nothing is logged.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Duvaz/Agent/Agent.h"
#include "Duvaz/Persistence/Persistence.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "System/Log/Log.h"

namespace {

using namespace Duvaz;

std::string g_home = "/tmp/duvaz-agentdb-fuzz-XXXXXX";
AgentOptions g_options;
std::string g_text;

void RemoveHome() { std::filesystem::remove_all(g_home); }

// The load hook of this input: the text stands in for the file.
void LoadInput(ResourceDatabase& database) { Persistence::LoadText(database, g_text); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    if (mkdtemp(g_home.data()) == nullptr) {
        std::abort();
    }
    setenv("HOME", g_home.c_str(), 1);
    std::atexit(&RemoveHome);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        unsetenv(name);
    }
    LogSetCategoryOption(0, Zentrova::Log::kOptionDisabled, 1);
    UsageTracker::Instance().Stop();
    g_options.dbPath = g_home + "/agent.db";
    // The stored types are registered as the start-up registers them, by a first open.
    OpenAgentResources(g_options, false);
    ResourceDatabase::Instance()->SetSaveFlag(false);
    ResourceDatabase::Shutdown();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_text.assign(reinterpret_cast<const char*>(data), size);
    // The start-up's order: the database loaded (through this input's hook), then the tree built
    // over it by the start-up's own open, which finds the database open already.
    ResourceDatabase::SetLoadFunction(&LoadInput);
    ResourceDatabase* database = ResourceDatabase::Open(g_options.dbPath.c_str(), false, true, true);
    ResourceDatabase* again = OpenAgentResources(g_options, false);
    if (again != database || !database->FindResource(UriKey("/agent", true))) {
        std::abort();
    }
    database->SetSaveFlag(false);
    ResourceDatabase::Shutdown();
    return 0;
}
