// Feeds a POST body of "/install" and the ".agent.db" of a folder it would adopt, each any bytes (split at
// the first zero byte), to the install root's request reader and to the import of a folder's saved state,
// which reads it into a scratch product as the root does before it takes a folder.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "Duvaz/Install/InstallRoot.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/Product/Product.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "System/Log/Log.h"

namespace {

std::string g_folder;

json::Object ReadObject(std::string_view text) {
    json::Object object;
    try {
        json::Reader::Read(object, text);
    } catch (const json::Exception&) {
        object.Clear();
    }
    return object;
}

void RemoveFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(g_folder, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    LogSetCategoryOption(0, Zentrova::Log::kOptionDisabled, 1);
    // The failures it reports would go out as usage hits, to hosts looked up on the network.
    Duvaz::UsageTracker::Instance().Stop();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/duvaz-install-body-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    g_folder = pattern;
    std::atexit(RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const Duvaz::InstallRequest request = Duvaz::InstallRootResource::ParseRequest(ReadObject(input.substr(0, split)));

    std::string stateFile;
    if (!Duvaz::Util::MakeAgentDbPath(g_folder, &stateFile)) {
        return 0;
    }
    const std::string_view state = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
    if (FILE* file = std::fopen(stateFile.c_str(), "wb")) {
        std::fwrite(state.data(), 1, state.size(), file);
        std::fclose(file);
    }
    const std::string uid = request.uid.empty() || request.uid.size() > 64 ? std::string("fuzz_enus") : request.uid;
    Duvaz::ProductPtr scratch(new Duvaz::Product(uid, false));
    scratch->SetInstallDir(g_folder);
    scratch->ImportPreinstalledStateFor(uid);
    return 0;
}
