// Feeds JSON bodies, any bytes read by the agent's JSON reader (split at the first zero byte), to an
// installer form as two POSTs would: Parse, MergeAnswers into the configuration so far, then Write.
#include <cstdint>
#include <string>
#include <string_view>

#include "Duvaz/Install/Form/InstallerHandshaking.h"
#include "Duvaz/Json/Json.h"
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

Duvaz::MachineMeasures FixedMachine() { return {2048, 2000, 2}; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    LogSetCategoryOption(0, Zentrova::Log::kOptionDisabled, 1);
    // The minimum requirements check's usage events: stopped, so that nothing is sent nor left at exit.
    Duvaz::UsageTracker::Instance().Stop();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const json::Object first = ReadObject(input.substr(0, split));
    const json::Object second = ReadObject(split == std::string_view::npos ? std::string_view() : input.substr(split + 1));

    Duvaz::InstallerHandshaking form;
    form.SetMachineProbe(FixedMachine);
    json::Object config;
    for (const json::Object* body : {&first, &second}) {
        if (!form.Parse(*body, "fuzz")) {
            continue;
        }
        config = form.MergeAnswers(*body, config);
        json::Object answer;
        form.Write(answer, "fuzz");
        // The answer always names the task, and a ready form never shows the form.
        if (answer.Find("response_uri") == answer.end() ||
            (form.IsFinalized() && answer.Find("form") != answer.end())) {
            __builtin_trap();
        }
    }
    // Merged answers read again as a restart does.
    Duvaz::InstallerHandshaking restored;
    restored.SetMachineProbe(FixedMachine);
    restored.Parse(config, "fuzz");
    return 0;
}
