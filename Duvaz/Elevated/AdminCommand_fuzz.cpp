// Feeds arbitrary bytes to the elevated agent's command reader as the body of POST "/admin" would
// bring them: the text is parsed, the command of its first member built, written back and built
// again. Nothing is run. Checks that what a command writes always builds the same command again.
// The same bytes are read as the answer of "/admin" that the agent's client reads.
// Root names can name folders that are made when missing: HOME points at a private folder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "Duvaz/Elevated/AdminClient.h"
#include "Duvaz/Elevated/AdminCommand.h"
#include "Duvaz/Json/Json.h"

namespace {

std::string g_home = "/tmp/duvaz-admin-fuzz-XXXXXX";

void RemoveHome() { std::filesystem::remove_all(g_home); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* folder = mkdtemp(g_home.data())) {
        setenv("HOME", folder, 1);
        std::atexit(&RemoveHome);
    }
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        unsetenv(name);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        Duvaz::AdminAnswerError(text);
    } catch (const json::Exception&) {
        // an unreadable answer: the client counts the command as failed
    }
    Duvaz::JsonDocument body(std::string_view(text.data(), text.size()));
    if (!body.IsValid()) {
        return 0;
    }
    Duvaz::Admin::RemoteCommandPtr command(Duvaz::CreateRemoteCommand(body.GetObject()));
    if (!command) {
        return 0;
    }
    json::Object written;
    command->Serialize(written);
    Duvaz::Admin::RemoteCommandPtr again(Duvaz::CreateRemoteCommand(written));
    if (!again || std::strcmp(again->Name(), command->Name()) != 0) {
        std::abort();
    }
    return 0;
}
