// Feeds a saved config and a POST body, each any bytes read by the agent's JSON reader (split at the
// first zero byte), to an install task as a restart and a client would: the saved config first, then
// the body; then its status, saved config, type and install path are taken.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "Duvaz/Json/Json.h"
#include "Duvaz/OnDemand/Updater/OnDemandUpdater.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "System/Log/Log.h"

namespace {

json::Object ReadObject(std::string_view text) {
    json::Object object;
    try {
        json::Reader::Read(object, text);
    } catch (const json::Exception&) {
        object.Clear();
    }
    return object;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    LogSetCategoryOption(0, Zentrova::Log::kOptionDisabled, 1);
    // The failures it reports would go out as usage hits, to hosts looked up on the network.
    Duvaz::UsageTracker::Instance().Stop();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const json::Object saved = ReadObject(input.substr(0, split));
    const json::Object body = ReadObject(split == std::string_view::npos ? std::string_view() : input.substr(split + 1));

    Zentrova::Lock::RefPtr<Duvaz::OnDemandUpdater> updater(new Duvaz::OnDemandUpdater(std::string("fuzz")));
    json::Object reply;
    updater->HandlePost(saved, reply);
    json::Object second;
    const int32_t answer = updater->HandlePost(body, second);
    if (answer != 200 && answer != 201 && answer != 400) {
        __builtin_trap();
    }
    json::Object status;
    updater->WriteStatus(status);
    json::Object config;
    updater->SaveConfig("config", config);
    updater->GetTypeName();
    updater->GetInstallPath();
    return 0;
}
